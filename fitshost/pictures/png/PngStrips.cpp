// Deflated strips and their joining: each strip of rows is filtered and
// deflated on its own, and every strip but the last is left open (its
// final block made not final, an empty stored block after it) so that the
// strips, laid end to end, are one zlib stream.
#include "fitshost/pictures/png/PngParts.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace fitshost::pngparts {
namespace {

// Where a raw deflate stream's last block starts and where the stream ends.
struct StreamShape {
    std::size_t lastHeaderByte = 0;
    uint8_t lastHeaderBit = 0;  // the BFINAL bit's mask in that byte
    std::size_t endBytes = 0;   // bytes the stream occupies
    int unusedBits = 0;         // high bits of the final byte past the stream's end
};

struct InflateEnd {
    void operator()(z_stream* z) const { inflateEnd(z); }
};

// Walks the stream's blocks with zlib's inflate, which stops at every block
// boundary when asked for Z_BLOCK and then says how many bits of the last
// byte it took are still unused: the next block's header starts there. At
// the boundary after the final block (the "last block" flag, 64, is then
// set) the same count tells where the stream ends; inflate must be stopped
// there, as going on discards those bits.
StreamShape shapeOf(const uint8_t* stream, std::size_t size) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, InflateEnd> guard(&z);
    std::vector<uint8_t> sinkBuffer(std::size_t{1} << 16);
    StreamShape shape;
    shape.lastHeaderBit = 1;
    z.next_in = const_cast<Bytef*>(stream);
    // zlib counts in 32 bits, and one row (a strip holds at least one) may
    // exceed that: the stream is handed over in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    std::size_t handedOver = 0;
    for (;;) {
        if (z.avail_in == 0 && handedOver < size) {
            const std::size_t piece = std::min(kPiece, size - handedOver);
            z.avail_in = static_cast<uInt>(piece);
            handedOver += piece;
        }
        z.next_out = sinkBuffer.data();
        z.avail_out = static_cast<uInt>(sinkBuffer.size());
        const int ret = inflate(&z, Z_BLOCK);
        if (ret != Z_OK) throw std::runtime_error("PNG writer: the compressor's output does not inflate");
        if ((z.data_type & 128) == 0) continue;
        const auto consumed = static_cast<std::size_t>(z.next_in - stream);
        const int unused = z.data_type & 7;
        if ((z.data_type & 64) != 0) {
            shape.endBytes = consumed;
            shape.unusedBits = unused;
            break;
        }
        if (unused == 0) {
            shape.lastHeaderByte = consumed;
            shape.lastHeaderBit = 1;
        } else {
            shape.lastHeaderByte = consumed - 1;
            shape.lastHeaderBit = static_cast<uint8_t>(1u << (8 - unused));
        }
    }
    if (shape.endBytes != size || shape.lastHeaderByte >= size ||
        (stream[shape.lastHeaderByte] & shape.lastHeaderBit) == 0) {
        throw std::runtime_error("PNG writer: the compressor's output ends unexpectedly");
    }
    return shape;
}

// The bytes of a strip on which the codecs are compared when a level
// compares on a sample: enough for stable statistics, a small share of a
// strip's time, taken from several places so that one region does not
// decide for the whole strip.
constexpr std::size_t kSampleBytes = std::size_t{128} << 10;
constexpr std::size_t kSamplePieces = 4;

}  // namespace

StripCoder::~StripCoder() {
    for (libdeflate_compressor* c : lz_) {
        if (c != nullptr) libdeflate_free_compressor(c);
    }
    if (rleReady_) deflateEnd(&rle_);
}

std::size_t StripCoder::bound(Codec codec, std::size_t size) {
    if (codec == Codec::Rle) return size + size / 1000 + (size >> 12) * 5 + 64;  // above deflateBound
    return libdeflate_deflate_compress_bound(lz(codec), size) + 8;
}

std::size_t StripCoder::compress(Codec codec, const uint8_t* in, std::size_t size, uint8_t* out,
                                 std::size_t room, bool open) {
    if (codec != Codec::Rle) {
        const std::size_t n = libdeflate_deflate_compress(lz(codec), in, size, out, room);
        if (n == 0) throw std::runtime_error("PNG writer: the compressor's output exceeds its bound");
        return n;
    }
    if (!rleReady_) {
        if (deflateInit2(&rle_, 6, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) throw std::bad_alloc();
        rleReady_ = true;
    } else if (deflateReset(&rle_) != Z_OK) {
        throw std::runtime_error("PNG writer: zlib refused a reset");
    }
    rle_.next_in = const_cast<Bytef*>(in);
    rle_.next_out = out;
    std::size_t inLeft = size;
    std::size_t outLeft = room;
    // zlib counts in 32 bits; feed it in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    for (;;) {
        const std::size_t inPiece = std::min(inLeft, kPiece);
        const std::size_t outPiece = std::min(outLeft, kPiece);
        rle_.avail_in = static_cast<uInt>(inPiece);
        rle_.avail_out = static_cast<uInt>(outPiece);
        const bool lastPiece = inPiece == inLeft;
        const int flush = !lastPiece ? Z_NO_FLUSH : open ? Z_SYNC_FLUSH : Z_FINISH;
        const int ret = deflate(&rle_, flush);
        inLeft -= inPiece - rle_.avail_in;
        outLeft -= outPiece - rle_.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) throw std::runtime_error("PNG writer: zlib failed");
        if (lastPiece && rle_.avail_in == 0 && rle_.avail_out != 0 && flush == Z_SYNC_FLUSH) break;
        if (outLeft == 0) throw std::runtime_error("PNG writer: the compressor's output exceeds its bound");
    }
    return room - outLeft;
}

libdeflate_compressor* StripCoder::lz(Codec codec) {
    const int level = codec == Codec::Lz1 ? 1 : codec == Codec::Lz6 ? 6 : 12;
    libdeflate_compressor*& c = lz_[static_cast<std::size_t>(codec)];
    if (c == nullptr) c = libdeflate_alloc_compressor(level);
    if (c == nullptr) throw std::bad_alloc();
    return c;
}

void encodeStrip(const PngPicture& picture, const Layout& layout, StripCoder& coder, const LevelPlan& plan,
                 bool first, bool last, Strip& strip) {
    const std::size_t filteredSize = std::size_t{strip.rows} * layout.lineBytes;
    std::vector<uint8_t> filtered(filteredSize);
    if (picture.data != nullptr) {
        filterRows(picture, layout, strip.firstRow, strip.rows, filtered.data());
    } else {
        // The strip's rows drawn, after the row above them that the filters
        // look at; the band is a picture whose first row is that one.
        const uint32_t above = strip.firstRow > 0 ? 1 : 0;
        std::vector<uint8_t> drawn(std::size_t{strip.rows + above} * layout.rowBytes);
        picture.rows(strip.firstRow - above, strip.rows + above, drawn.data());
        PngPicture band = picture;
        band.data = drawn.data();
        band.stride = layout.rowBytes;
        band.height = strip.rows + above;
        filterRows(band, layout, above, strip.rows, filtered.data());
    }
    strip.filteredBytes = filteredSize;
    strip.adler = libdeflate_adler32(1, filtered.data(), filteredSize);

    // The codec: the one that gives the fewest bytes, on the whole strip or
    // on a sample made of kSamplePieces pieces spread over it.
    Codec codec = plan.codecs[0];
    if (plan.count > 1) {
        std::vector<uint8_t> sample;
        const uint8_t* trialData = filtered.data();
        std::size_t trialSize = filteredSize;
        if (!plan.wholeStrip && filteredSize > kSampleBytes) {
            const std::size_t piece = kSampleBytes / kSamplePieces;
            sample.resize(kSampleBytes);
            for (std::size_t i = 0; i < kSamplePieces; ++i) {
                const std::size_t at = (filteredSize - piece) / (kSamplePieces - 1) * i;
                std::memcpy(sample.data() + i * piece, filtered.data() + at, piece);
            }
            trialData = sample.data();
            trialSize = kSampleBytes;
        }
        std::vector<uint8_t> trial;
        std::size_t best = std::numeric_limits<std::size_t>::max();
        for (int i = 0; i < plan.count; ++i) {
            const Codec c = plan.codecs[static_cast<std::size_t>(i)];
            trial.resize(coder.bound(c, trialSize));
            const std::size_t n = coder.compress(c, trialData, trialSize, trial.data(), trial.size(), false);
            if (n < best) {
                best = n;
                codec = c;
            }
        }
    }

    const std::size_t head = first ? 2 : 0;
    const std::size_t bound = coder.bound(codec, filteredSize);
    strip.bytes.resize(head + bound + 5);
    if (first) {
        // CMF: deflate with a 32 KiB window; FLG: the level and the check
        // bits that make CMF * 256 + FLG a multiple of 31.
        const unsigned cmf = 0x78;
        unsigned flg = static_cast<unsigned>(plan.zlibFlags) << 6;
        flg += 31 - (cmf * 256 + flg) % 31;
        strip.bytes[0] = static_cast<uint8_t>(cmf);
        strip.bytes[1] = static_cast<uint8_t>(flg);
    }
    uint8_t* stream = strip.bytes.data() + head;
    const bool open = !last;
    const std::size_t size = coder.compress(codec, filtered.data(), filteredSize, stream, bound, open);
    std::vector<uint8_t>().swap(filtered);  // its memory, before the stream is trimmed
    std::size_t total = head + size;
    if (open && codec != Codec::Rle) {
        const StreamShape shape = shapeOf(stream, size);
        stream[shape.lastHeaderByte] =
            static_cast<uint8_t>(stream[shape.lastHeaderByte] & ~shape.lastHeaderBit);
        if (shape.unusedBits != 0) {
            stream[size - 1] = static_cast<uint8_t>(stream[size - 1] & ((1u << (8 - shape.unusedBits)) - 1));
        }
        // A stored block's 3 header bits (not final, type 0), padding to
        // the byte boundary, then LEN = 0 and NLEN = 0xFFFF.
        if (shape.unusedBits < 3) strip.bytes[total++] = 0;
        const uint8_t empty[4] = {0x00, 0x00, 0xFF, 0xFF};
        std::memcpy(strip.bytes.data() + total, empty, 4);
        total += 4;
    }
    strip.bytes.resize(total);
    strip.bytes.shrink_to_fit();
}

// Cores the strip encoders of this process may use at once, shared by
// every encode running at the same time (the files of a batch): a large
// picture's strips then spread over the cores that smaller pictures leave
// idle, and many encodes together never run more strips than there are
// cores. A thread holds a token only while it filters and deflates a strip.

}  // namespace fitshost::pngparts
