/*
 * Holds the pixel memory of a picture and chooses the reader or writer for its file kind. Memory
 * is charged to a MemoryBudget before it is taken, either for the whole image at once through
 * Image::allocate or piece by piece through RowStore, which grows the buffer as rows are asked
 * for. Files are told apart by extension and standard input by its first bytes; the decoding and
 * encoding is left to the png and pnm functions.
 */
#include "fitshost/pictures/Image.hpp"

#include "fitshost/base/Errors.hpp"
#include "fitshost/pictures/PictureFormats.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>

namespace fitshost {

// A size that is not positive counts as 0 bytes, so nothing wraps when cast to unsigned and the
// refusal is left to allocate. For example, 100 x 50 with 3 channels at 16 bits is 100 * 50 * 3 *
// 2 = 30000 bytes.
std::uint64_t Image::bytesFor(int32_t w, int32_t h, int c, int b) {
    if (w <= 0 || h <= 0 || c <= 0 || b <= 0) return 0;
    return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(c) *
           static_cast<std::uint64_t>(b / 8);
}

void Image::allocate(int32_t w, int32_t h, int c, int b, MemoryBudget& budget, const std::string& what) {
    // The reservation comes first, so a picture over the budget is refused before its memory is
    // requested. It moves into the image only once the buffer exists; if allocating throws, the
    // image keeps its earlier charge.
    MemoryBudget::Reservation reserved = budget.reserve(bytesFor(w, h, c, b), what);
    allocate(w, h, c, b, what);
    charge = std::move(reserved);
}

void Image::allocate(int32_t w, int32_t h, int c, int b, const std::string& what) {
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    if (w <= 0 || h <= 0) throw ToolError(kExitFile, what + ": the image has no pixels (" + size + ")");
    const std::size_t samples =
        static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(c);
    // The limit counts samples, not bytes, so a 16-bit image may take twice as many bytes as an
    // 8-bit one of the same shape.
    if (samples > kMaxSamples) {
        throw ToolError(kExitFile, what + ": the image is too large (" + size + ")", kHostStatusNoMemory);
    }
    width = w;
    height = h;
    channels = c;
    bits = b;
    try {
        data.assign(samples * static_cast<std::size_t>(b / 8), 0);
    } catch (const std::bad_alloc&) {
        throw ToolError(kExitFile, what + ": out of memory for a " + size + " image", kHostStatusNoMemory);
    }
}

// Only the last extension counts, in either case: "a.fits.PNG" is a PNG. The name "-" has no
// extension and comes out as Unknown, which readPicture resolves by looking at the data.
FileKind kindOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (ext == ".fits" || ext == ".fit" || ext == ".fts") return FileKind::Fits;
    if (ext == ".png") return FileKind::Png;
    if (ext == ".pgm") return FileKind::Pgm;
    if (ext == ".ppm") return FileKind::Ppm;
    if (ext == ".pam") return FileKind::Pam;
    return FileKind::Unknown;
}

const char* kindName(FileKind kind) {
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

namespace {

// The kind of a picture on standard input, told by its first bytes.
FileKind sniffKind(PictureInput& input) {
    // The same input is passed on to the decoder afterwards, so this look must leave the bytes in
    // place. Fewer than eight bytes rule out PNG, but two are enough for the other kinds.
    const auto head = input.peek(8);
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (head.size() == 8 && std::memcmp(head.data(), kPngSignature, 8) == 0) return FileKind::Png;
    if (head.size() >= 2 && head[0] == 'P') {
        if (head[1] == '5' || head[1] == '2') return FileKind::Pgm;
        if (head[1] == '6' || head[1] == '3') return FileKind::Ppm;
        if (head[1] == '7') return FileKind::Pam;
    }
    fileError(input.name(), "not a PNG, PGM, PPM or PAM picture");
}

// A PNG whose size is not known (a pipe) is read into memory first, under
// the budget, so that its size bounds the picture it may declare.
Image readSpooledPng(PictureInput& input, MemoryBudget& budget) {
    // Being local, this charge counts the compressed bytes until decoding has returned, alongside
    // whatever the decoder reserves.
    MemoryBudget::Reservation charge = budget.reserve(0, input.name());
    std::vector<std::uint8_t> bytes;
    for (;;) {
        // Asking for as much as is already held doubles the buffer each round: with a first chunk
        // of B the sizes are B, 2B, 4B, 8B. This keeps the number of reallocations small for long
        // input.
        const std::size_t chunk = std::max<std::size_t>(PictureInput::kBufferBytes, bytes.size());
        charge.grow(chunk);
        const std::size_t old = bytes.size();
        bytes.resize(old + chunk);
        const std::size_t got = input.read(bytes.data() + old, chunk);
        bytes.resize(old + got);
        // A short read is taken as the end of the input, and the resize above has already cut off
        // the unfilled tail.
        if (got < chunk) break;
    }
    PictureInput spooled(bytes, input.name());
    return png::read(spooled, budget);
}

}  // namespace

RowStore::RowStore(Image& image, int32_t width, int32_t height, int channels, int bits, MemoryBudget& budget,
                   const std::string& what)
    : image_(image), budget_(budget), what_(what) {
    if (width <= 0 || height <= 0) {
        throw ToolError(kExitFile, what + ": the image has no pixels (" + std::to_string(width) + " x " +
                                       std::to_string(height) + ")");
    }
    // Passing 8 bits makes each sample one byte, so the result is the sample count that
    // kMaxSamples limits, whatever the real depth is.
    if (Image::bytesFor(width, height, channels, 8) > kMaxSamples) {
        throw ToolError(kExitFile,
                        what + ": the image is too large (" + std::to_string(width) + " x " +
                            std::to_string(height) + ")",
                        kHostStatusNoMemory);
    }
    image_.width = width;
    image_.height = height;
    image_.channels = channels;
    image_.bits = bits;
    image_.data.clear();
    // The shape is set but no pixel memory is held yet; the charge starts at zero and rises with
    // the buffer in growTo.
    image_.charge = budget_.reserve(0, what_);
}

void RowStore::growTo(std::size_t bytes) {
    // The difference is unsigned, so bytes must not be below the current size. Both callers check
    // this first.
    image_.charge.grow(bytes - image_.data.size());
    if (bytes <= image_.data.capacity()) {
        image_.data.resize(bytes);
        return;
    }
    try {
        BitmapBytes bigger;
        // Reserves exactly the size wanted, where letting the vector grow by itself could take
        // more than was charged. The swap moves the pixels to a new address, so pointers handed
        // out earlier are no longer valid.
        bigger.reserve(bytes);
        bigger.assign(image_.data.begin(), image_.data.end());
        bigger.resize(bytes);
        image_.data.swap(bigger);
    } catch (const std::bad_alloc&) {
        throw ToolError(kExitFile,
                        what_ + ": out of memory for a " + std::to_string(image_.width) + " x " +
                            std::to_string(image_.height) + " image",
                        kHostStatusNoMemory);
    }
}

// The caller must keep end within the whole picture, since growth stops there. For a picture of
// 3000000 bytes read row by row, the size goes 1048576, 2097152, 3000000.
uint8_t* RowStore::bytes(std::size_t end) {
    if (end > image_.data.size()) {
        // Start with a megabyte, then double, up to the whole picture.
        const std::size_t whole = image_.rowBytes() * static_cast<std::size_t>(image_.height);
        const std::size_t next = std::max({end, std::size_t{1} << 20, 2 * image_.data.size()});
        growTo(std::min(next, whole));
    }
    return image_.data.data();
}

uint8_t* RowStore::row(int32_t y) {
    // Makes the buffer reach the end of row y, then steps back to its start: with 3000 bytes a
    // row, y = 2 asks for 9000 bytes and returns offset 6000. The pointer holds until a later call
    // has to move the buffer.
    return bytes((static_cast<std::size_t>(y) + 1) * image_.rowBytes()) +
           static_cast<std::size_t>(y) * image_.rowBytes();
}

void RowStore::reserveAddressSpace() noexcept {
    try {
        // Raises the capacity but not the size, so the budget is still charged only as rows are
        // reached, and growTo can extend the buffer without moving it.
        image_.data.reserve(image_.rowBytes() * static_cast<std::size_t>(image_.height));
    } catch (const std::exception&) {
        // Growth then copies as it goes.
    }
}

void RowStore::allocateAll() {
    const std::size_t whole = image_.rowBytes() * static_cast<std::size_t>(image_.height);
    if (image_.data.size() < whole) growTo(whole);
}

Image readPicture(const std::string& path, MemoryBudget& budget) {
    FileKind kind = kindOf(path);
    const bool standardInput = path == "-";
    // Refuses by name before the file is opened. FITS is turned away too, as it is no picture kind
    // here.
    if (!standardInput && kind != FileKind::Png && kind != FileKind::Pgm && kind != FileKind::Ppm &&
        kind != FileKind::Pam) {
        fileError(path, "not a picture the tool reads (PNG, PGM, PPM or PAM)");
    }
    PictureInput input{InputFile(path, std::numeric_limits<std::uint64_t>::max())};
    if (standardInput) kind = sniffKind(input);
    if (kind == FileKind::Png) return input.size() ? png::read(input, budget) : readSpooledPng(input, budget);
    // The kind is not passed on, so the pnm reader has to tell PGM, PPM and PAM apart from the
    // data itself.
    return pnm::read(input, budget);
}

// The caller's kind decides the format, not the extension of path. The options apply to PNG alone.
void writePicture(const Image& image, const std::string& path, FileKind kind, const WriteOptions& options) {
    if (kind == FileKind::Png) {
        png::write(image, path, options);
    } else if (kind == FileKind::Pgm || kind == FileKind::Ppm || kind == FileKind::Pam) {
        pnm::write(image, path, kind);
    } else {
        fileError(path, "not a picture the tool writes (PNG, PGM, PPM or PAM)");
    }
}

}  // namespace fitshost
