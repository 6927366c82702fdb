/*
 * Opens files through stdio and identifies them by device and inode; a failed open ends in a
 * ToolError, a failed identification in an empty result.
 */
#include "fitshost/base/Files.hpp"

#include "fitshost/base/Errors.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fitshost {

void fileError(const std::string& path, const std::string& what) {
    throw ToolError(kExitFile, path + ": " + what);
}

File openFile(const std::string& path, const char* mode) {
    std::error_code ec;
    // fopen can open a directory for reading, and only the reads would then fail, so it is refused
    // here.
    if (mode[0] == 'r' && std::filesystem::is_directory(path, ec)) {
        fileError(path, "is a directory");
    }
    File f(std::fopen(path.c_str(), mode));
    if (!f) {
        fileError(path, std::string("cannot open: ") + std::strerror(errno));
    }
    return f;
}

std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (path == "-" || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

}  // namespace fitshost
