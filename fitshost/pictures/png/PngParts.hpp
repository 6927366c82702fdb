// The PNG encoder's parts, shared by its files: the levels and their
// codecs (PngEncoder.cpp), the row filters (PngFilters.cpp), the deflated
// strips and their joining into one zlib stream (PngStrips.cpp), and the
// chunks (PngChunks.cpp). Private to the encoder.
#pragma once

#include "fitshost/pictures/png/PngEncoder.hpp"

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace fitshost::pngparts {

// The ways a strip can be deflated. Filtered astronomical pictures are
// mostly noise, where short matches cost more than the literals they
// replace: there zlib's run-length strategy (matches at distance 1 only, so
// runs of zeros from flat areas) or libdeflate's quickest level beats the
// lazy and greedy matchers, and libpng's defaults too. Pictures with
// structure want a real matcher. Each level therefore tries a few codecs and
// keeps the smallest.
enum class Codec : uint8_t { Lz1, Lz6, Lz12, Rle };

struct LevelPlan {
    PngLevel level;
    const char* name;
    int zlibFlags;                // FLEVEL of the zlib header: 0 fastest .. 3 maximum
    std::array<Codec, 3> codecs;  // the first `count` are tried
    int count;
    bool wholeStrip;  // try each on the whole strip, not on a sample
};

// The level's plan; every PngLevel has one.
[[nodiscard]] const LevelPlan& planFor(PngLevel level);

inline void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

struct Layout {
    std::size_t bpp = 0;        // bytes per pixel
    std::size_t rowBytes = 0;   // bytes of one row as PNG stores it
    std::size_t lineBytes = 0;  // rowBytes + the filter-type byte
};

// The picture's layout as PNG stores it; throws std::invalid_argument for a
// picture PNG cannot hold or this encoder does not write.
[[nodiscard]] Layout layoutOf(const PngPicture& picture);

// Filters rows [first, first + count) into out, row after row: each the
// filter-type byte, then the row filtered with the type chosen for it.
void filterRows(const PngPicture& picture, const Layout& layout, uint32_t first, uint32_t count, uint8_t* out,
                bool portable = false);

// One thread's compressors, made on first use and kept for its strips.
class StripCoder {
public:
    StripCoder() = default;
    StripCoder(const StripCoder&) = delete;
    StripCoder& operator=(const StripCoder&) = delete;
    ~StripCoder();

    // The most bytes compress() may write for `size` input bytes.
    [[nodiscard]] std::size_t bound(Codec codec, std::size_t size);

    // Deflates in[0, size) as a raw deflate stream into out (bound() bytes)
    // and returns its length. With `open`, zlib's stream ends with a sync
    // flush (an empty stored block, no final block); libdeflate's always
    // ends with a final block.
    std::size_t compress(Codec codec, const uint8_t* in, std::size_t size, uint8_t* out, std::size_t room,
                         bool open);

private:
    libdeflate_compressor* lz(Codec codec);

    std::array<libdeflate_compressor*, 3> lz_{};
    z_stream rle_{};
    bool rleReady_ = false;
};

// One strip's share of the zlib stream.
struct Strip {
    uint32_t firstRow = 0;
    uint32_t rows = 0;
    std::vector<uint8_t> bytes;  // deflate data (the zlib header first in strip 0)
    uint32_t adler = 1;          // of the strip's filtered bytes
    std::size_t filteredBytes = 0;
    bool done = false;
};

// Filters and deflates one strip. A strip that is not the last is left
// open: its final block no longer ends the stream and an empty stored block
// brings it to a byte boundary, so that the next strip's blocks follow on.
void encodeStrip(const PngPicture& picture, const Layout& layout, StripCoder& coder, const LevelPlan& plan,
                 bool first, bool last, Strip& strip);

// Writes chunks into the encoder's sink: length, type, data, CRC.
class ChunkWriter {
public:
    explicit ChunkWriter(const PngSink& sink) : sink_(sink) {}

    void chunk(const char type[4], const uint8_t* data, std::size_t size, const uint8_t* tail = nullptr,
               std::size_t tailSize = 0);
    // IDAT chunks for `size` bytes of the zlib stream; `tail` (the Adler-32
    // after the last strip) joins the final chunk.
    void idat(const uint8_t* data, std::size_t size, const uint8_t* tail, std::size_t tailSize);

private:
    const PngSink& sink_;
};

// The signature and the IHDR chunk.
void writeHeader(const PngPicture& picture, ChunkWriter& chunks, const PngSink& sink);

}  // namespace fitshost::pngparts
