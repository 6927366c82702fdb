// PNG's row filters: for every row, the filter type libpng's default
// heuristic would choose, in plain C++ and, where the processor has it,
// AVX2; both give the same bytes.
#include "fitshost/pictures/png/PngParts.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace fitshost::pngparts {
namespace {

// 16-bit native samples to PNG's big-endian order.
void toBigEndian16(const uint8_t* in, std::size_t bytes, uint8_t* out) {
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t v;
        std::memcpy(&v, in + i, 2);
        out[i] = static_cast<uint8_t>(v >> 8);
        out[i + 1] = static_cast<uint8_t>(v);
    }
}

// The per-row choice libpng makes by default: every filter type is tried
// and the one whose output bytes, read as signed, have the smallest sum of
// magnitudes wins (ties go to the lower type). The four filtered rows are
// computed in one branch-free pass over the row, which the compiler
// vectorises; the sums are kept in 32 bits per run of kSumRun bytes.
constexpr std::size_t kSumRun = 8192;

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
    for (std::size_t start = from; start < to; start += kSumRun) {
        const std::size_t end = std::min(to, start + kSumRun);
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

}  // namespace

Layout layoutOf(const PngPicture& picture) {
    constexpr uint32_t kPngMax = 0x7FFFFFFFu;
    if (picture.width == 0 || picture.height == 0 || picture.width > kPngMax || picture.height > kPngMax) {
        throw std::invalid_argument("a PNG holds 1 to 2147483647 rows and columns");
    }
    if (picture.channels < 1 || picture.channels > 4 || (picture.bits != 8 && picture.bits != 16)) {
        throw std::invalid_argument(
            "a PNG written here is 8- or 16-bit grey or colour, with or without alpha");
    }
    if (picture.data == nullptr && !picture.rows) throw std::invalid_argument("the picture has no samples");
    Layout layout;
    layout.bpp = static_cast<std::size_t>(picture.channels) * static_cast<std::size_t>(picture.bits / 8);
    layout.rowBytes = std::size_t{picture.width} * layout.bpp;  // < 2^34
    layout.lineBytes = layout.rowBytes + 1;
    if (picture.data != nullptr && picture.stride < layout.rowBytes) {
        throw std::invalid_argument("the row stride is shorter than a row");
    }
    return layout;
}

// Filters rows [first, first + count) into out, row after row.
void filterRows(const PngPicture& picture, const Layout& layout, uint32_t first, uint32_t count, uint8_t* out,
                bool portable) {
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

}  // namespace fitshost::pngparts
