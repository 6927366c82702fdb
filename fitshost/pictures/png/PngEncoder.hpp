// A PNG encoder built for speed: the picture is cut into strips of rows,
// each strip filtered and deflated on its own thread, and the strips joined
// into the single zlib stream that PNG requires. Any PNG decoder reads the
// result; it decodes to exactly the samples given.
//
// How the strips are joined: each strip is a complete raw deflate stream.
// For every strip but the last, the stream's final block is found by walking
// its block boundaries (zlib's inflate with Z_BLOCK), its BFINAL bit is
// cleared and an empty stored block brings the stream to a byte boundary, so
// that the next strip's blocks follow on. The Adler-32 of the whole stream
// is combined from the strips' own. A strip does not see the rows of the
// strip before it as history, which costs well under a tenth of a percent
// of the size at the strip sizes chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fitshost {

// From quickest to smallest. Default gives files no larger than libpng's
// defaults (adaptive filters, zlib level 6) for the same picture.
enum class PngLevel { Fastest, Fast, Default, Small };

[[nodiscard]] std::optional<PngLevel> parsePngLevel(std::string_view name);
[[nodiscard]] const char* pngLevelName(PngLevel level);
// "fastest, fast, default, small": for help and error messages.
[[nodiscard]] const char* pngLevelNames();

// The samples to encode. Row 0 is the top row; samples are interleaved
// (grey, grey and alpha, red green blue, or red green blue and alpha) and
// written as PNG's colour type for them (0, 4, 2 and 6); 16-bit samples
// are in native byte order. Alpha is straight (not premultiplied), 0
// transparent and the depth's maximum opaque, as PNG defines it.
struct PngPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 1;               // 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
    int bits = 8;                   // 8 or 16
    const uint8_t* data = nullptr;  // the top row
    std::size_t stride = 0;         // bytes from one row to the next, at least a row's bytes
    // Where the rows come from when `data` is null, so that the picture
    // need never exist whole: writes rows [first, first + count) (row 0 the
    // top one) into `out`, a row's bytes apart. Called from any of the
    // encoding threads at once, for bands in any order, a row in at most
    // two bands (the row above a band is drawn again for its filters); it
    // reports a failure by throwing, as the sink does.
    std::function<void(uint32_t first, uint32_t count, uint8_t* out)> rows;
};

struct PngOptions {
    PngLevel level = PngLevel::Default;
    // Threads that filter and compress; 0 means one per core. With 1 the
    // caller's thread does all the work. Encodes running at the same time
    // share the cores through the host's one worker pool: however many
    // there are, no more strips are encoded at once than there are cores
    // and callers.
    unsigned threads = 0;
    // For encodes that run beside others (the files of a batch): a small
    // picture is encoded on the caller's thread alone, where strips would
    // cost more than they gain; a large one still spreads over `threads`,
    // taking the cores the others leave idle.
    bool besideOthers = false;
    // Rows per strip; 0 chooses by size and thread count. Any value gives
    // a valid file; small values cost size (tests use them to put strip
    // boundaries at chosen rows).
    uint32_t stripRows = 0;
};

// Receives the file's bytes in order, one call at a time, on whichever of
// the encoding threads (the caller's or the host's worker pool's) has the
// next bytes ready. It reports a failure by throwing; encoding then stops
// and the exception reaches encodePng's caller.
using PngSink = std::function<void(const uint8_t* bytes, std::size_t size)>;

// Encodes `picture` as a PNG (signature, IHDR, IDAT chunks, IEND) into
// `sink`. Throws std::invalid_argument for a picture PNG cannot hold
// (zero or over 2^31 - 1 rows or columns, other depths or channel counts),
// std::bad_alloc when memory runs out, and whatever the sink throws.
void encodePng(const PngPicture& picture, const PngOptions& options, const PngSink& sink);

// The filtered bytes of rows [firstRow, firstRow + rows) as the image data
// holds them before compression (one filter-type byte, then the row), with
// the filter chosen per row as the encoder chooses it. `out` holds
// rows * (1 + the row's bytes). `portable` uses the plain C++ filters even
// where vector ones exist; both give the same bytes. For the tests and for
// measuring deflate implementations on the data the encoder gives them.
void filterPngRows(const PngPicture& picture, uint32_t firstRow, uint32_t rows, uint8_t* out,
                   bool portable = false);

}  // namespace fitshost
