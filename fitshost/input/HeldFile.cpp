/*
 * Opens the user's file through InputFile, takes over its descriptor and serves positioned reads
 * from it.
 */
#include "fitshost/input/HeldFile.hpp"

#include "fitshost/input/InputFile.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fitshost {

HeldFile::HeldFile(const std::string& path, MemoryBudget& budget) : FilterInput(path, budget) {
    InputFile file(path, kMaxInputBytes);
    name_ = file.name();
    size_ = file.size().value_or(0);
    const int fd = file.release();
    // The descriptor has left InputFile by now, and a constructor that throws gets no destructor
    // call, so it is closed here.
    try {
        adopt(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The base's move copies fd_; without the reset both objects would close it.
HeldFile::HeldFile(HeldFile&& other) noexcept : FilterInput(std::move(other)) { other.fd_ = -1; }

FileReader HeldFile::reader() const {
    // Only the descriptor's number is captured, so the reader must not be used after the HeldFile
    // is gone.
    return [fd = fd_](std::uint64_t offset, std::uint8_t* into, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    };
}

}  // namespace fitshost
