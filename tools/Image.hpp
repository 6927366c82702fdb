// The tool's own bitmaps and the picture formats it reads and writes.
#pragma once

#include "tools/Budget.hpp"
#include "tools/PngWriter.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fitstool {

// Storage for bitmaps. Blocks of 2 MiB and more are anonymous mappings
// that start on a huge-page boundary and are marked for transparent huge
// pages where the system offers them, so that filling a large bitmap takes
// one page fault per 2 MiB rather than one per 4 KiB. Smaller blocks, and
// every block in builds with AddressSanitizer, come from operator new.
// Throws std::bad_alloc.
[[nodiscard]] void* allocateBitmap(std::size_t bytes);
void releaseBitmap(void* block, std::size_t bytes) noexcept;

template <class T>
struct BitmapAllocator {
    using value_type = T;
    BitmapAllocator() = default;
    template <class U>
    BitmapAllocator(const BitmapAllocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(allocateBitmap(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { releaseBitmap(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BitmapAllocator<U>&) const noexcept {
        return true;
    }
};

using BitmapBytes = std::vector<uint8_t, BitmapAllocator<uint8_t>>;

// A top-down bitmap: row 0 is the top row of the picture. Samples are
// interleaved (grey; grey and alpha; or red, green, blue); 16-bit samples
// are in native byte order. Movable, not copyable: it carries its charge to the run's
// memory budget, given back when the bitmap goes.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 1;  // 1 grey, 2 grey and alpha, 3 colour
    int bits = 8;      // 8 or 16 per sample

    BitmapBytes data;
    // What `data` is charged to, when it was allocated under a budget.
    MemoryBudget::Reservation charge;

    [[nodiscard]] std::size_t rowBytes() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels) *
               static_cast<std::size_t>(bits / 8);
    }
    [[nodiscard]] uint8_t* row(int32_t y) { return data.data() + static_cast<std::size_t>(y) * rowBytes(); }
    [[nodiscard]] const uint8_t* row(int32_t y) const {
        return data.data() + static_cast<std::size_t>(y) * rowBytes();
    }
    // Sample `i` of a row (pixel x, channel c is i = x * channels + c),
    // widened to 16 bits without scaling.
    [[nodiscard]] uint16_t sample(const uint8_t* rowData, std::size_t i) const {
        if (bits == 8) return rowData[i];
        uint16_t v;
        std::memcpy(&v, rowData + 2 * i, 2);
        return v;
    }

    // Allocates width x height x channels samples; throws ToolError, whose
    // message starts with `what` (the input or page the picture is of),
    // when the size is not positive or does not fit in memory.
    void allocate(int32_t w, int32_t h, int c, int b, const std::string& what);
    // The same, charged to `budget` first.
    void allocate(int32_t w, int32_t h, int c, int b, MemoryBudget& budget, const std::string& what);

    // The bytes a w x h x c picture of b bits per sample takes; 0 when a
    // size is not positive.
    [[nodiscard]] static std::uint64_t bytesFor(int32_t w, int32_t h, int c, int b);
};

enum class FileKind { Fits, Png, Pgm, Ppm, Pam, Unknown };

// The kind of a file by its extension, case-insensitive.
[[nodiscard]] FileKind kindOf(const std::string& path);
[[nodiscard]] const char* kindName(FileKind kind);

// Reads a PNG, PGM, PPM or PAM file, or standard input for "-" (its kind
// then told by its first bytes). Palette and low-depth PNGs are expanded to
// 8 bits, alpha is dropped, and PNM samples with a maxval other than 255 or
// 65535 are scaled to the full range. Only regular files and standard input
// are read; the picture and the reader's buffers are charged to `budget`.
// Throws ToolError (kExitFile).
[[nodiscard]] Image readPicture(const std::string& path, MemoryBudget& budget);

// How pictures are written: the PNG encoder's level and threads (0: one
// per core).
struct WriteOptions {
    PngLevel pngLevel = PngLevel::Default;
    unsigned threads = 0;
    bool besideOthers = false;  // PngOptions::besideOthers
};

// Writes `image` to `path` as the given kind (Png, Pgm, Ppm or Pam). A grey
// image written as PPM repeats its grey in the three colours. Throws
// ToolError (kExitFile) naming `path` and, for a failed write, the
// system's reason.
void writePicture(const Image& image, const std::string& path, FileKind kind,
                  const WriteOptions& options = {});

}  // namespace fitstool
