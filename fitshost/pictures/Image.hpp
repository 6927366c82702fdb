// The tool's own bitmaps and the picture formats it reads and writes.
#pragma once

#include "fitshost/base/BitmapMemory.hpp"
#include "fitshost/base/Budget.hpp"
#include "fitshost/pictures/png/PngEncoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fitshost {

// A top-down bitmap: row 0 is the top row of the picture. Samples are
// interleaved (grey; grey, alpha; red, green, blue; or red, green, blue,
// alpha); 16-bit samples are in native byte order. Alpha is straight, not
// premultiplied: 0 is transparent, the depth's maximum opaque. Movable,
// not copyable: it carries its charge to the run's memory budget, given
// back when the bitmap goes.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 1;  // 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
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
// Whether `kind` is one of the picture formats (PNG, PGM, PPM, PAM).
[[nodiscard]] constexpr bool isPictureKind(FileKind kind) {
    return kind == FileKind::Png || kind == FileKind::Pgm || kind == FileKind::Ppm || kind == FileKind::Pam;
}
[[nodiscard]] const char* kindName(FileKind kind);

// Reads a PNG, PGM, PPM or PAM file, or standard input for "-" (its kind
// then told by its first bytes), as grey or colour: palette and low-depth
// PNGs are expanded to 8 bits, alpha (of PNG and PAM alike) is dropped and
// the samples under it kept as they are, and PNM samples with a maxval
// other than 255 or 65535 are scaled to the full range. Only regular files
// and standard input are read; the picture and the reader's buffers are
// charged to `budget`.
// Throws ToolError (kExitFile).
[[nodiscard]] Image readPicture(const std::string& path, MemoryBudget& budget);

// How pictures are written: the PNG encoder's level and threads (0: one
// per core).
struct WriteOptions {
    PngLevel pngLevel = PngLevel::Default;
    unsigned threads = 0;
    bool besideOthers = false;  // PngOptions::besideOthers
};

// Writes `image` to `path` as the given kind (Png, Pgm, Ppm or Pam), in any
// of its layouts. PNG and PAM keep alpha. PGM and PPM have none: a pixel
// whose alpha is 0 is written black and any other alpha is ignored. A grey
// image written as PPM repeats its grey in the three colours; a colour one
// is refused as PGM. Throws ToolError (kExitFile) naming `path` and, for a
// refused layout or a failed write, the reason.
void writePicture(const Image& image, const std::string& path, FileKind kind,
                  const WriteOptions& options = {});

}  // namespace fitshost
