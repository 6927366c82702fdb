#include "fitshost/pictures/png/PngEncoder.hpp"

#include <libdeflate.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fitshost {
namespace {

// ---- Levels ------------------------------------------------------------------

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

// Chosen by measuring on the end-to-end benchmark's sky pictures: "default"
// stays below libpng's defaults there at a fraction of the time.
constexpr std::array<LevelPlan, 4> kLevels{{
    {PngLevel::Fastest, "fastest", 0, {Codec::Rle, Codec::Rle, Codec::Rle}, 1, false},
    {PngLevel::Fast, "fast", 1, {Codec::Rle, Codec::Lz1, Codec::Lz1}, 2, false},
    {PngLevel::Default, "default", 2, {Codec::Rle, Codec::Lz1, Codec::Lz6}, 3, false},
    {PngLevel::Small, "small", 3, {Codec::Rle, Codec::Lz12, Codec::Lz12}, 2, true},
}};

const LevelPlan& planFor(PngLevel level) {
    for (const LevelPlan& plan : kLevels) {
        if (plan.level == level) return plan;
    }
    return kLevels[2];
}

// ---- Byte order --------------------------------------------------------------

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// 16-bit native samples to PNG's big-endian order.
void toBigEndian16(const uint8_t* in, std::size_t bytes, uint8_t* out) {
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t v;
        std::memcpy(&v, in + i, 2);
        out[i] = static_cast<uint8_t>(v >> 8);
        out[i + 1] = static_cast<uint8_t>(v);
    }
}

// ---- Filters -----------------------------------------------------------------

// The per-row choice libpng makes by default: every filter type is tried
// and the one whose output bytes, read as signed, have the smallest sum of
// magnitudes wins (ties go to the lower type). The four filtered rows are
// computed in one branch-free pass over the row, which the compiler
// vectorises; the sums are kept in 32 bits per block of kBlock bytes.
constexpr std::size_t kBlock = 8192;

inline uint32_t magnitude(uint8_t v) { return static_cast<uint32_t>(v < 128 ? v : 256 - v); }

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int{a} + int{b} - int{c};
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    const uint8_t bc = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : bc;
}

struct FilterCosts {
    uint64_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
};

// Filters raw[from, to) into the four outputs (Sub, Up, Average, Paeth),
// for bytes whose left neighbour exists (from >= Bpp).
template <std::size_t Bpp>
[[gnu::always_inline]] inline void filterSpan(const uint8_t* raw, const uint8_t* prior, std::size_t from,
                                              std::size_t to, uint8_t* sub, uint8_t* up, uint8_t* avg,
                                              uint8_t* pae, FilterCosts& costs) {
    for (std::size_t start = from; start < to; start += kBlock) {
        const std::size_t end = std::min(to, start + kBlock);
        uint32_t n = 0, s = 0, u = 0, v = 0, p = 0;
        for (std::size_t x = start; x < end; ++x) {
            const uint8_t r = raw[x];
            const uint8_t a = raw[x - Bpp];
            const uint8_t b = prior[x];
            const uint8_t c = prior[x - Bpp];
            const auto fs = static_cast<uint8_t>(r - a);
            const auto fu = static_cast<uint8_t>(r - b);
            const auto fv = static_cast<uint8_t>(r - static_cast<uint8_t>((unsigned{a} + unsigned{b}) >> 1));
            const auto fp = static_cast<uint8_t>(r - paeth(a, b, c));
            sub[x] = fs;
            up[x] = fu;
            avg[x] = fv;
            pae[x] = fp;
            n += magnitude(r);
            s += magnitude(fs);
            u += magnitude(fu);
            v += magnitude(fv);
            p += magnitude(fp);
        }
        costs.none += n;
        costs.sub += s;
        costs.up += u;
        costs.average += v;
        costs.paeth += p;
    }
}

// Writes the filter type and the filtered row to out[0..1 + bytes).
// `prior` is the row above (zeros above the first row); `scratch` holds
// 4 * bytes.
template <std::size_t Bpp, typename Span>
[[gnu::always_inline]] inline void filterRowAdaptive(const uint8_t* raw, const uint8_t* prior,
                                                     std::size_t bytes, uint8_t* out, uint8_t* scratch,
                                                     Span span) {
    uint8_t* sub = scratch;
    uint8_t* up = scratch + bytes;
    uint8_t* avg = scratch + 2 * bytes;
    uint8_t* pae = scratch + 3 * bytes;
    FilterCosts costs;
    const std::size_t lead = std::min(Bpp, bytes);
    for (std::size_t x = 0; x < lead; ++x) {
        const uint8_t r = raw[x];
        const uint8_t b = prior[x];
        sub[x] = r;
        up[x] = static_cast<uint8_t>(r - b);
        avg[x] = static_cast<uint8_t>(r - (b >> 1));
        pae[x] = static_cast<uint8_t>(r - b);  // Paeth of (0, b, 0) is b
        costs.none += magnitude(r);
        costs.sub += magnitude(sub[x]);
        costs.up += magnitude(up[x]);
        costs.average += magnitude(avg[x]);
        costs.paeth += magnitude(pae[x]);
    }
    span(raw, prior, lead, bytes, sub, up, avg, pae, costs);

    int best = 0;
    uint64_t bestCost = costs.none;
    const uint64_t others[4] = {costs.sub, costs.up, costs.average, costs.paeth};
    for (int type = 1; type <= 4; ++type) {
        if (others[type - 1] < bestCost) {
            bestCost = others[type - 1];
            best = type;
        }
    }
    out[0] = static_cast<uint8_t>(best);
    const uint8_t* chosen = best == 0 ? raw : scratch + static_cast<std::size_t>(best - 1) * bytes;
    std::memcpy(out + 1, chosen, bytes);
}

using RowFilter = void (*)(const uint8_t*, const uint8_t*, std::size_t, uint8_t*, uint8_t*);

template <std::size_t Bpp>
void filterPortable(const uint8_t* raw, const uint8_t* prior, std::size_t bytes, uint8_t* out,
                    uint8_t* scratch) {
    filterRowAdaptive<Bpp>(raw, prior, bytes, out, scratch, filterSpan<Bpp>);
}

#if defined(__x86_64__)
// The same filters and sums 32 bytes at a time. Paeth's distances need 9
// bits, so its predictor is chosen on 16-bit lanes; the magnitudes of the
// filtered bytes are summed with SAD against zero, which gives exactly the
// scalar sums (|-128| is 128 either way).
// Paeth's predictor of 16 pixels' bytes widened to 16 bits.
[[gnu::target("avx2")]] inline __m256i paeth16(__m256i a, __m256i b, __m256i c) {
    const __m256i pa = _mm256_abs_epi16(_mm256_sub_epi16(b, c));
    const __m256i pb = _mm256_abs_epi16(_mm256_sub_epi16(a, c));
    const __m256i pc = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, c)));
    // a where pa <= pb and pa <= pc, else b where pb <= pc, else c.
    const __m256i notA = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i bOrC = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
    return _mm256_blendv_epi8(a, bOrC, notA);
}

[[gnu::target("avx2")]] inline uint64_t laneTotal(__m256i v) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

template <std::size_t Bpp>
[[gnu::target("avx2")]] void filterSpanAvx2(const uint8_t* raw, const uint8_t* prior, std::size_t from,
                                            std::size_t to, uint8_t* sub, uint8_t* up, uint8_t* avg,
                                            uint8_t* pae, FilterCosts& costs) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    __m256i sumNone = zero, sumSub = zero, sumUp = zero, sumAvg = zero, sumPaeth = zero;
    std::size_t x = from;
    for (; x + 32 <= to; x += 32) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + x));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + x - Bpp));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prior + x));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prior + x - Bpp));
        const __m256i fs = _mm256_sub_epi8(r, a);
        const __m256i fu = _mm256_sub_epi8(r, b);
        // floor((a + b) / 2): the rounded-up average less the lost bit.
        const __m256i mean =
            _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
        const __m256i fv = _mm256_sub_epi8(r, mean);
        const __m256i lo = paeth16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                                   _mm256_unpacklo_epi8(c, zero));
        const __m256i hi = paeth16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                   _mm256_unpackhi_epi8(c, zero));
        const __m256i fp = _mm256_sub_epi8(r, _mm256_packus_epi16(lo, hi));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sub + x), fs);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(up + x), fu);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(avg + x), fv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pae + x), fp);
        sumNone = _mm256_add_epi64(sumNone, _mm256_sad_epu8(_mm256_abs_epi8(r), zero));
        sumSub = _mm256_add_epi64(sumSub, _mm256_sad_epu8(_mm256_abs_epi8(fs), zero));
        sumUp = _mm256_add_epi64(sumUp, _mm256_sad_epu8(_mm256_abs_epi8(fu), zero));
        sumAvg = _mm256_add_epi64(sumAvg, _mm256_sad_epu8(_mm256_abs_epi8(fv), zero));
        sumPaeth = _mm256_add_epi64(sumPaeth, _mm256_sad_epu8(_mm256_abs_epi8(fp), zero));
    }
    costs.none += laneTotal(sumNone);
    costs.sub += laneTotal(sumSub);
    costs.up += laneTotal(sumUp);
    costs.average += laneTotal(sumAvg);
    costs.paeth += laneTotal(sumPaeth);
    filterSpan<Bpp>(raw, prior, x, to, sub, up, avg, pae, costs);
}

template <std::size_t Bpp>
[[gnu::target("avx2")]] void filterAvx2(const uint8_t* raw, const uint8_t* prior, std::size_t bytes,
                                        uint8_t* out, uint8_t* scratch) {
    filterRowAdaptive<Bpp>(raw, prior, bytes, out, scratch, filterSpanAvx2<Bpp>);
}
#endif

template <std::size_t Bpp>
RowFilter pickFilter(bool portable) {
#if defined(__x86_64__)
    if (!portable && __builtin_cpu_supports("avx2")) return filterAvx2<Bpp>;
#endif
    (void)portable;
    return filterPortable<Bpp>;
}

// Bytes per pixel: 1 (8-bit grey), 2 (16-bit grey, 8-bit grey and
// alpha), 3 (8-bit colour), 4 (16-bit grey and alpha, 8-bit colour and
// alpha), 6 (16-bit colour) or 8 (16-bit colour and alpha); layoutOf
// admits no other.
RowFilter filterFor(std::size_t bpp, bool portable) {
    switch (bpp) {
        case 1: return pickFilter<1>(portable);
        case 2: return pickFilter<2>(portable);
        case 3: return pickFilter<3>(portable);
        case 4: return pickFilter<4>(portable);
        case 6: return pickFilter<6>(portable);
        default: return pickFilter<8>(portable);
    }
}

// ---- Layout ------------------------------------------------------------------

struct Layout {
    std::size_t bpp = 0;        // bytes per pixel
    std::size_t rowBytes = 0;   // bytes of one row as PNG stores it
    std::size_t lineBytes = 0;  // rowBytes + the filter-type byte
};

Layout layoutOf(const PngPicture& picture) {
    constexpr uint32_t kPngMax = 0x7FFFFFFFu;
    if (picture.width == 0 || picture.height == 0 || picture.width > kPngMax || picture.height > kPngMax) {
        throw std::invalid_argument("a PNG holds 1 to 2147483647 rows and columns");
    }
    if (picture.channels < 1 || picture.channels > 4 || (picture.bits != 8 && picture.bits != 16)) {
        throw std::invalid_argument(
            "a PNG written here is 8- or 16-bit grey or colour, with or without alpha");
    }
    if (picture.data == nullptr) throw std::invalid_argument("the picture has no samples");
    Layout layout;
    layout.bpp = static_cast<std::size_t>(picture.channels) * static_cast<std::size_t>(picture.bits / 8);
    layout.rowBytes = std::size_t{picture.width} * layout.bpp;  // < 2^34
    layout.lineBytes = layout.rowBytes + 1;
    if (picture.stride < layout.rowBytes) throw std::invalid_argument("the row stride is shorter than a row");
    return layout;
}

// Filters rows [first, first + count) into out, row after row.
void filterRows(const PngPicture& picture, const Layout& layout, uint32_t first, uint32_t count, uint8_t* out,
                bool portable = false) {
    const RowFilter filter = filterFor(layout.bpp, portable);
    const std::size_t n = layout.rowBytes;
    std::vector<uint8_t> scratch(4 * n);
    const bool wide = picture.bits == 16;
    // For 16-bit pictures, the current and the previous row in PNG order.
    std::vector<uint8_t> swapped(wide ? 2 * n : 0);
    std::vector<uint8_t> zeros;
    const uint8_t* prior = nullptr;
    auto source = [&](uint32_t y) { return picture.data + std::size_t{y} * picture.stride; };
    if (first == 0) {
        zeros.assign(n, 0);
        prior = zeros.data();
    } else if (wide) {
        toBigEndian16(source(first - 1), n, swapped.data() + n);
        prior = swapped.data() + n;
    } else {
        prior = source(first - 1);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t y = first + i;
        const uint8_t* raw = source(y);
        if (wide) {
            uint8_t* slot = swapped.data() + (i % 2 == 0 ? 0 : n);
            toBigEndian16(raw, n, slot);
            raw = slot;
        }
        filter(raw, prior, n, out + std::size_t{i} * layout.lineBytes, scratch.data());
        prior = raw;
    }
}

// ---- Deflate strips ----------------------------------------------------------

// One thread's compressors, made on first use and kept for its strips.
class StripCoder {
public:
    StripCoder() = default;
    StripCoder(const StripCoder&) = delete;
    StripCoder& operator=(const StripCoder&) = delete;
    ~StripCoder() {
        for (libdeflate_compressor* c : lz_) {
            if (c != nullptr) libdeflate_free_compressor(c);
        }
        if (rleReady_) deflateEnd(&rle_);
    }

    // The most bytes compress() may write for `size` input bytes.
    std::size_t bound(Codec codec, std::size_t size) {
        if (codec == Codec::Rle) return size + size / 1000 + (size >> 12) * 5 + 64;  // above deflateBound
        return libdeflate_deflate_compress_bound(lz(codec), size) + 8;
    }

    // Deflates in[0, size) as a raw deflate stream into out (bound() bytes)
    // and returns its length. With `open`, zlib's stream ends with a sync
    // flush (an empty stored block, no final block); libdeflate's always
    // ends with a final block.
    std::size_t compress(Codec codec, const uint8_t* in, std::size_t size, uint8_t* out, std::size_t room,
                         bool open) {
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
            if (outLeft == 0)
                throw std::runtime_error("PNG writer: the compressor's output exceeds its bound");
        }
        return room - outLeft;
    }

private:
    libdeflate_compressor* lz(Codec codec) {
        const int level = codec == Codec::Lz1 ? 1 : codec == Codec::Lz6 ? 6 : 12;
        libdeflate_compressor*& c = lz_[static_cast<std::size_t>(codec)];
        if (c == nullptr) c = libdeflate_alloc_compressor(level);
        if (c == nullptr) throw std::bad_alloc();
        return c;
    }

    std::array<libdeflate_compressor*, 3> lz_{};
    z_stream rle_{};
    bool rleReady_ = false;
};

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

// One strip's share of the zlib stream.
struct Strip {
    uint32_t firstRow = 0;
    uint32_t rows = 0;
    std::vector<uint8_t> bytes;  // deflate data (the zlib header first in strip 0)
    uint32_t adler = 1;          // of the strip's filtered bytes
    std::size_t filteredBytes = 0;
    bool done = false;
    std::exception_ptr failure;
};

// The bytes of a strip on which the codecs are compared when a level
// compares on a sample: enough for stable statistics, a small share of a
// strip's time, taken from several places so that one region does not
// decide for the whole strip.
constexpr std::size_t kSampleBytes = std::size_t{128} << 10;
constexpr std::size_t kSamplePieces = 4;

// Filters and deflates one strip. A strip that is not the last is left
// open: its final block no longer ends the stream and an empty stored block
// brings it to a byte boundary.
void encodeStrip(const PngPicture& picture, const Layout& layout, StripCoder& coder, const LevelPlan& plan,
                 bool first, bool last, Strip& strip) {
    const std::size_t filteredSize = std::size_t{strip.rows} * layout.lineBytes;
    std::vector<uint8_t> filtered(filteredSize);
    filterRows(picture, layout, strip.firstRow, strip.rows, filtered.data());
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
    filtered = {};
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
std::counting_semaphore<>& coreTokens() {
    static std::counting_semaphore<> tokens(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency()));
    return tokens;
}

struct CoreToken {
    CoreToken() { coreTokens().acquire(); }
    ~CoreToken() { coreTokens().release(); }
    CoreToken(const CoreToken&) = delete;
    CoreToken& operator=(const CoreToken&) = delete;
};

// Rows per strip: strips of at most kStripCap filtered bytes, at least one
// per thread and a multiple of the thread count so that the last round
// keeps every thread busy, none below kStripFloor unless the picture is.
constexpr std::size_t kStripCap = std::size_t{8} << 20;
constexpr std::size_t kStripFloor = std::size_t{256} << 10;
// Beside other encodes, pictures smaller than this stay on one thread.
constexpr std::size_t kSpreadAbove = 4 * kStripCap;

uint32_t rowsPerStrip(const PngPicture& picture, const Layout& layout, unsigned threads) {
    const std::size_t total = layout.lineBytes * picture.height;
    std::size_t strips = (total + kStripCap - 1) / kStripCap;
    if (threads > 1) {
        strips = std::max<std::size_t>(strips, threads);
        strips = (strips + threads - 1) / threads * threads;
    }
    strips = std::min(strips, std::max<std::size_t>(1, total / kStripFloor));
    strips = std::clamp<std::size_t>(strips, 1, picture.height);
    return static_cast<uint32_t>((picture.height + strips - 1) / strips);
}

// ---- Chunks ------------------------------------------------------------------

// Chunks are kept well below PNG's limit of 2^31 - 1 data bytes.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

class ChunkWriter {
public:
    explicit ChunkWriter(const PngSink& sink) : sink_(sink) {}

    void chunk(const char type[4], const uint8_t* data, std::size_t size, const uint8_t* tail = nullptr,
               std::size_t tailSize = 0) {
        uint8_t head[8];
        putBe32(head, static_cast<uint32_t>(size + tailSize));
        std::memcpy(head + 4, type, 4);
        // libdeflate restarts the CRC when given no buffer, so empty parts
        // are left out rather than passed as null.
        uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        if (size != 0) crc = libdeflate_crc32(crc, data, size);
        if (tailSize != 0) crc = libdeflate_crc32(crc, tail, tailSize);
        uint8_t end[4];
        putBe32(end, crc);
        sink_(head, 8);
        if (size != 0) sink_(data, size);
        if (tailSize != 0) sink_(tail, tailSize);
        sink_(end, 4);
    }

    // IDAT chunks for `size` bytes of the zlib stream; `tail` (the
    // Adler-32 after the last strip) joins the final chunk.
    void idat(const uint8_t* data, std::size_t size, const uint8_t* tail, std::size_t tailSize) {
        while (size > kMaxChunk) {
            chunk("IDAT", data, kMaxChunk);
            data += kMaxChunk;
            size -= kMaxChunk;
        }
        chunk("IDAT", data, size, tail, tailSize);
    }

private:
    const PngSink& sink_;
};

void writeHeader(const PngPicture& picture, ChunkWriter& chunks, const PngSink& sink) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    sink(kSignature, sizeof kSignature);
    uint8_t ihdr[13];
    putBe32(ihdr, picture.width);
    putBe32(ihdr + 4, picture.height);
    ihdr[8] = static_cast<uint8_t>(picture.bits);
    // PNG's colour types: 0 grey, 4 grey and alpha, 2 RGB, 6 RGB and alpha.
    static constexpr uint8_t kColourType[4] = {0, 4, 2, 6};
    ihdr[9] = kColourType[picture.channels - 1];
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // no interlace
    chunks.chunk("IHDR", ihdr, sizeof ihdr);
}

}  // namespace

std::optional<PngLevel> parsePngLevel(std::string_view name) {
    for (const LevelPlan& plan : kLevels) {
        if (name == plan.name) return plan.level;
    }
    return std::nullopt;
}

const char* pngLevelName(PngLevel level) { return planFor(level).name; }

const char* pngLevelNames() { return "fastest, fast, default, small"; }

void filterPngRows(const PngPicture& picture, uint32_t firstRow, uint32_t rows, uint8_t* out, bool portable) {
    const Layout layout = layoutOf(picture);
    if (firstRow >= picture.height || rows > picture.height - firstRow) {
        throw std::invalid_argument("rows outside the picture");
    }
    filterRows(picture, layout, firstRow, rows, out, portable);
}

void encodePng(const PngPicture& picture, const PngOptions& options, const PngSink& sink) {
    const Layout layout = layoutOf(picture);
    const LevelPlan& plan = planFor(options.level);
    unsigned threads =
        options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    if (options.besideOthers && layout.lineBytes * picture.height < kSpreadAbove) threads = 1;
    const uint32_t stripRows = options.stripRows != 0 ? std::min(options.stripRows, picture.height)
                                                      : rowsPerStrip(picture, layout, threads);
    const uint32_t stripCount = (picture.height - 1) / stripRows + 1;
    threads = std::min<unsigned>(threads, stripCount);

    std::vector<Strip> strips(stripCount);
    for (uint32_t s = 0; s < stripCount; ++s) {
        strips[s].firstRow = s * stripRows;
        strips[s].rows = std::min(stripRows, picture.height - strips[s].firstRow);
    }

    ChunkWriter chunks(sink);
    writeHeader(picture, chunks, sink);

    uint32_t adler = 1;
    auto emit = [&](Strip& strip, bool last) {
        adler = static_cast<uint32_t>(
            adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filteredBytes)));
        uint8_t trailer[4];
        putBe32(trailer, adler);
        chunks.idat(strip.bytes.data(), strip.bytes.size(), last ? trailer : nullptr, last ? 4 : 0);
        strip.bytes = {};
    };

    if (threads <= 1) {
        StripCoder coder;
        for (uint32_t s = 0; s < stripCount; ++s) {
            {
                const CoreToken token;
                encodeStrip(picture, layout, coder, plan, s == 0, s + 1 == stripCount, strips[s]);
            }
            emit(strips[s], s + 1 == stripCount);
        }
    } else {
        // Workers take strips in order; no worker runs more than `window`
        // strips ahead of the one being written, which bounds the memory
        // held by finished strips when the sink is slower than they are.
        const uint32_t window = 2 * threads;
        std::mutex lock;
        std::condition_variable changed;
        uint32_t next = 0;
        uint32_t written = 0;
        bool stop = false;
        auto worker = [&] {
            StripCoder coder;
            for (;;) {
                uint32_t s = 0;
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard,
                                 [&] { return stop || next >= stripCount || next < written + window; });
                    if (stop || next >= stripCount) return;
                    s = next++;
                }
                std::exception_ptr failure;
                try {
                    const CoreToken token;
                    encodeStrip(picture, layout, coder, plan, s == 0, s + 1 == stripCount, strips[s]);
                } catch (...) {
                    failure = std::current_exception();
                }
                std::lock_guard guard(lock);
                strips[s].failure = failure;
                strips[s].done = true;
                changed.notify_all();
            }
        };
        std::vector<std::jthread> pool;
        auto finish = [&] {
            {
                std::lock_guard guard(lock);
                stop = true;
            }
            changed.notify_all();
            pool.clear();
        };
        try {
            for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
            for (uint32_t s = 0; s < stripCount; ++s) {
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return strips[s].done; });
                }
                if (strips[s].failure) std::rethrow_exception(strips[s].failure);
                emit(strips[s], s + 1 == stripCount);
                std::lock_guard guard(lock);
                written = s + 1;
                changed.notify_all();
            }
        } catch (...) {
            finish();
            throw;
        }
        finish();
    }
    chunks.chunk("IEND", nullptr, 0);
}

}  // namespace fitshost
