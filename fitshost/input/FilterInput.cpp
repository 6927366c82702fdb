#include "fitshost/input/FilterInput.hpp"

#include "fitshost/base/Errors.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fitshost {

FileReader memoryReader(std::span<const std::uint8_t> file) {
    return [file](std::uint64_t offset, std::uint8_t* into, std::size_t n) {
        const std::size_t got = offset >= file.size() ? 0 : std::min<std::size_t>(n, file.size() - offset);
        if (got != 0) std::memcpy(into, file.data() + offset, got);
        return got;
    };
}

void FilterInput::adopt(int fd) {
    fd_ = fd;
    kernelPath_ = "/proc/self/fd/" + std::to_string(fd);
    // The filter opens its input by name: without /proc the path of a
    // memory file or a held descriptor names nothing.
    if (::access(kernelPath_.c_str(), R_OK) != 0) {
        throw ToolError(kExitFile,
                        name_ + ": cannot hand the input to the filter: " + kernelPath_ +
                            " is not readable (" + std::strerror(errno) +
                            "); the program needs /proc mounted",
                        kHostStatusOpenFailed);
    }
}

}  // namespace fitshost
