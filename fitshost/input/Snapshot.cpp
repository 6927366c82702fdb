#include "fitshost/input/Snapshot.hpp"

#include "fitshost/base/Errors.hpp"
#include "fitshost/input/InputFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fitshost {
namespace {

// Bytes moved per system call while copying an input.
constexpr std::size_t kCopyChunk = std::size_t{8} << 20;

}  // namespace

Snapshot::Snapshot(std::string name, MemoryBudget& budget)
    : FilterInput(std::move(name), budget), charge_(budget.reserve(0, name_)) {
    const int fd = ::memfd_create("fitsfilter-input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        throw ToolError(kExitFile,
                        name_ + ": cannot make the private copy of the input: " + std::strerror(errno),
                        kHostStatusNoMemory);
    }
    try {
        adopt(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

Snapshot Snapshot::ofFile(const std::string& path, MemoryBudget& budget) {
    InputFile file(path, kMaxInputBytes);
    Snapshot snapshot(file.name(), budget);
    // A file's whole size is reserved at once, so that a file over the
    // budget is refused before any of it is copied.
    if (file.size()) snapshot.charge_.grow(*file.size());
    snapshot.appendFrom(file.fd());
    snapshot.seal();
    return snapshot;
}

Snapshot::~Snapshot() { close(); }

Snapshot::Snapshot(Snapshot&& other) noexcept
    : FilterInput(std::move(other)),
      charge_(std::move(other.charge_)),
      sealed_(std::exchange(other.sealed_, false)),
      map_(std::exchange(other.map_, nullptr)) {
    other.fd_ = -1;
    other.size_ = 0;
}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
    if (this != &other) {
        close();
        FilterInput::operator=(std::move(other));
        charge_ = std::move(other.charge_);
        sealed_ = std::exchange(other.sealed_, false);
        map_ = std::exchange(other.map_, nullptr);
        other.fd_ = -1;
        other.size_ = 0;
    }
    return *this;
}

void Snapshot::close() noexcept {
    if (map_ != nullptr) ::munmap(map_, size_);
    map_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Accounts for `n` more bytes: the offset limit first, then the budget for
// whatever the reservation does not cover yet.
void Snapshot::grow(std::size_t n) {
    if (sealed_) throw std::logic_error("appending to a sealed snapshot");
    const std::uint64_t total = size_ + n;
    // Only what has come so far is known: the input may go on.
    if (total > kMaxInputBytes) refuseTooLarge(name_, kMaxInputBytes, SizeKnown::AtLeast);
    if (total > charge_.bytes()) charge_.grow(total - charge_.bytes());
}

void Snapshot::reserve(std::size_t n) {
    if (sealed_) throw std::logic_error("reserving for a sealed snapshot");
    const std::uint64_t total = size_ + n;
    if (total > kMaxInputBytes) refuseTooLarge(name_, total);
    if (total > charge_.bytes()) charge_.grow(total - charge_.bytes());
}

void Snapshot::append(const void* data, std::size_t n) {
    grow(n);
    const auto* from = static_cast<const std::uint8_t*>(data);
    while (n != 0) {
        const ssize_t wrote = ::write(fd_, from, n);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            throw ToolError(kExitFile, name_ + ": cannot copy the input into memory: " + std::strerror(errno),
                            kHostStatusNoMemory);
        }
        from += wrote;
        n -= static_cast<std::size_t>(wrote);
        size_ += static_cast<std::uint64_t>(wrote);
    }
}

void Snapshot::appendFrom(int fd) {
    auto readFailed = [&] {
        throw ToolError(kExitFile, name_ + ": cannot read: " + std::strerror(errno), kHostStatusOpenFailed);
    };
    // At most one byte past the offset limit is ever read, to tell a file
    // that ends at the limit from one that goes beyond it.
    auto nextChunk = [&] {
        const std::uint64_t room = kMaxInputBytes + 1 - size_;
        return static_cast<std::size_t>(room < kCopyChunk ? room : kCopyChunk);
    };
    // The kernel copies file to memory file directly where it can.
    for (;;) {
        const std::size_t ask = nextChunk();
        const ssize_t moved = ::sendfile(fd_, fd, nullptr, ask);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // not a file sendfile reads
        if (moved < 0) readFailed();
        if (moved == 0) return;
        const auto got = static_cast<std::size_t>(moved);
        try {
            grow(got);
        } catch (...) {
            size_ += got;  // the memory file holds them; the snapshot is being abandoned
            throw;
        }
        size_ += got;
    }
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        const std::size_t ask = std::min(nextChunk(), buffer.size());
        const ssize_t got = ::read(fd, buffer.data(), ask);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readFailed();
        if (got == 0) return;
        append(buffer.data(), static_cast<std::size_t>(got));
    }
}

void Snapshot::appendInPlace(std::size_t n, const std::function<void(std::span<std::uint8_t>)>& write) {
    grow(n);
    if (n == 0) return;
    const std::uint64_t total = size_ + n;
    auto failed = [&](const char* doing) {
        throw ToolError(
            kExitFile,
            name_ + ": cannot " + doing + " the private copy of the input: " + std::strerror(errno),
            kHostStatusNoMemory);
    };
    if (::ftruncate(fd_, static_cast<off_t>(total)) != 0) failed("extend");
    // The whole file is mapped: a mapping starts on a page boundary, which
    // the end of the bytes so far need not be.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) failed("map");
    struct Unmap {
        void* map;
        std::size_t bytes;
        ~Unmap() { ::munmap(map, bytes); }
    } unmap{map, static_cast<std::size_t>(total)};
    const std::uint64_t start = size_;
    // The bytes exist from here on: a failure below leaves them counted.
    size_ = total;
    if (::lseek(fd_, 0, SEEK_END) < 0) failed("extend");
    write(std::span<std::uint8_t>(static_cast<std::uint8_t*>(map) + start, n));
}

void Snapshot::seal() {
    if (sealed_) return;
    if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        throw ToolError(kExitFile,
                        name_ + ": cannot seal the private copy of the input: " + std::strerror(errno),
                        kHostStatusOpenFailed);
    }
    sealed_ = true;
    if (size_ == 0) return;
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
        throw ToolError(kExitFile,
                        name_ + ": cannot map the private copy of the input: " + std::strerror(errno),
                        kHostStatusNoMemory);
    }
    map_ = map;
}

FileReader Snapshot::reader() const { return memoryReader(bytes()); }

std::span<const std::uint8_t> Snapshot::bytes() const {
    if (!sealed_) throw std::logic_error("reading a snapshot before it is sealed");
    return {static_cast<const std::uint8_t*>(map_), static_cast<std::size_t>(size_)};
}

}  // namespace fitshost
