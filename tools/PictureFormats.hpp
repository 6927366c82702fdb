// The picture formats behind readPicture and writePicture. Each format
// lives in its own file (Png.cpp, Pnm.cpp) behind the same two functions,
// and shares the file helpers below.
#pragma once

#include "tools/Image.hpp"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace fitstool {

// A pixel count beyond which the tool refuses to allocate a bitmap: 2^31
// samples of 16 bits is already 4 GiB.
inline constexpr std::size_t kMaxSamples = std::size_t{1} << 31;

// Throws ToolError (kExitFile) with "path: what".
[[noreturn]] void fileError(const std::string& path, const std::string& what);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` with fopen's `mode`; throws ToolError (kExitFile) naming the
// reason when it cannot, or when a file to read is a directory.
[[nodiscard]] File openFile(const std::string& path, const char* mode);

namespace png {
[[nodiscard]] Image read(const std::string& path);
void write(const Image& image, const std::string& path, FileKind kind);
} // namespace png

// PGM, PPM and PAM.
namespace pnm {
[[nodiscard]] Image read(const std::string& path);
void write(const Image& image, const std::string& path, FileKind kind);
} // namespace pnm

} // namespace fitstool
