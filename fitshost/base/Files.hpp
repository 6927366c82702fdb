// Small helpers for the files the host opens itself: a FILE that closes
// itself, a file's identity, and the refusal of a file as a ToolError.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace fitshost {

// Throws ToolError (kExitFile) with "path: what".
[[noreturn]] void fileError(const std::string& path, const std::string& what);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` with fopen's `mode`; throws ToolError (kExitFile) naming the
// reason when it cannot, or when a file to read is a directory.
[[nodiscard]] File openFile(const std::string& path, const char* mode);

// The identity of a file, its links followed: equal for two names of the
// same file. Empty when the file does not exist, and for "-".
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};
[[nodiscard]] std::optional<FileId> fileIdOf(const std::string& path);

}  // namespace fitshost
