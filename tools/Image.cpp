/*
 * Allocates the tool's bitmaps and sends picture files to the reader or writer for their format. A
 * path's extension selects the reader, while the caller names the kind to write. Failures here and
 * in the format code surface as ToolError, with file problems going through fileError so that the
 * message starts with the path.
 */
#include "tools/Image.hpp"

#include "tools/Errors.hpp"
#include "tools/PictureFormats.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

namespace fitstool {

// Must not return: readPicture's default branch relies on the throw and has no value to give back.
void fileError(const std::string& path, const std::string& what)
{
    throw ToolError(kExitFile, path + ": " + what);
}

File openFile(const std::string& path, const char* mode)
{
    std::error_code ec;
    // On Linux fopen opens a directory for reading and only the first read fails, so it is caught
    // here. A path that does not exist passes this test and gets its reason from fopen.
    if (mode[0] == 'r' && std::filesystem::is_directory(path, ec)) {
        fileError(path, "is a directory");
    }
    File f(std::fopen(path.c_str(), mode));
    if (!f) {
        fileError(path, std::string("cannot open: ") + std::strerror(errno));
    }
    return f;
}

std::uint64_t Image::bytesFor(int32_t w, int32_t h, int c, int b)
{
    if (w <= 0 || h <= 0 || c <= 0 || b <= 0) return 0;
    return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(c) *
           static_cast<std::uint64_t>(b / 8);
}

// Reserves before allocating, so a refusal comes before the memory is taken. The reservation moves
// into `charge` only once the storage exists. For a size that is not positive, bytesFor gives 0
// and the other overload reports the error.
void Image::allocate(int32_t w, int32_t h, int c, int b, MemoryBudget& budget, const std::string& what)
{
    MemoryBudget::Reservation reserved = budget.reserve(bytesFor(w, h, c, b), what);
    allocate(w, h, c, b);
    charge = std::move(reserved);
}

void Image::allocate(int32_t w, int32_t h, int c, int b)
{
    if (w <= 0 || h <= 0) {
        throw ToolError(kExitFile, "the image has no pixels (" + std::to_string(w) + " x " + std::to_string(h) + ")");
    }
    // The limit counts samples, not bytes: 65536 x 32768 grey is exactly 2^31 and passes, and one
    // more row is refused.
    const std::size_t samples = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(c);
    if (samples > kMaxSamples) {
        throw ToolError(kExitFile, "the image is too large (" + std::to_string(w) + " x " + std::to_string(h) + ")",
                        kHostStatusNoMemory);
    }
    width = w;
    height = h;
    channels = c;
    bits = b;
    try {
        data.assign(samples * static_cast<std::size_t>(b / 8), 0);
    } catch (const std::bad_alloc&) {
        throw ToolError(kExitFile, "out of memory for a " + std::to_string(w) + " x " + std::to_string(h) + " image",
                        kHostStatusNoMemory);
    }
}

FileKind kindOf(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    // tolower is undefined for negative values, which a plain char can hold, hence the unsigned
    // char. Only the last extension counts, so "a.fits.gz" is Unknown.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (ext == ".fits" || ext == ".fit" || ext == ".fts") return FileKind::Fits;
    if (ext == ".png") return FileKind::Png;
    if (ext == ".pgm") return FileKind::Pgm;
    if (ext == ".ppm") return FileKind::Ppm;
    if (ext == ".pam") return FileKind::Pam;
    return FileKind::Unknown;
}

const char* kindName(FileKind kind)
{
    switch (kind) {
    case FileKind::Fits: return "FITS";
    case FileKind::Png: return "PNG";
    case FileKind::Pgm: return "PGM";
    case FileKind::Ppm: return "PPM";
    case FileKind::Pam: return "PAM";
    case FileKind::Unknown: break;
    }
    return "unknown";
}

Image readPicture(const std::string& path, MemoryBudget& /*budget*/)
{
    switch (kindOf(path)) {
    case FileKind::Png: return png::read(path);
    case FileKind::Pgm:
    case FileKind::Ppm:
    case FileKind::Pam: return pnm::read(path);
    default: fileError(path, "not a picture the tool reads (PNG, PGM, PPM or PAM)");
    }
}

void writePicture(const Image& image, const std::string& path, FileKind kind)
{
    if (kind == FileKind::Png) {
        png::write(image, path, kind);
    } else if (kind == FileKind::Pgm || kind == FileKind::Ppm || kind == FileKind::Pam) {
        pnm::write(image, path, kind);
    } else {
        // FITS and Unknown end here before a file is opened, so an existing file at `path` is not
        // truncated.
        fileError(path, "not a picture the tool writes (PNG, PGM, PPM or PAM)");
    }
}

} // namespace fitstool
