// Plain file work for both bench programs (see Files.h).
#include "bench/common/Files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace bench {

// The division drops the remainder, so to must not be 0; 10 rounded to 4 gives 12.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

bool readAll(int fd, uint8_t* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = read(fd, buffer + done, bytes - done);
        // An error and the end of the file both end up here, and the buffer may then be partly
        // filled.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = write(fd, buffer + done, bytes - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

int64_t fileSize(const std::string& path) {
    std::error_code ec;
    // The error_code form reports a missing file through ec and does not throw.
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : int64_t(n);
}

void warm(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<uint8_t> buffer(size_t{8} << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {}
    close(fd);
}

std::string memoryFolder() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    // If the system has no usable temporary folder either, the path comes back empty.
    return std::filesystem::temp_directory_path(ec).string();
}

TempFolder::TempFolder(const std::string& base, const std::string& prefix, bool keep) : keep_(keep) {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and it becomes path_ only on success.
    std::string pattern = base + "/" + prefix + "_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // An empty path_ means that no folder was made. The error_code keeps a failed removal from
    // throwing out of the destructor.
    if (!path_.empty() && !keep_) std::filesystem::remove_all(path_, ignored);
}

}  // namespace bench
