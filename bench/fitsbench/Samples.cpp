// Page buffers and sample loops for fitsbench's CFITSIO cases and floors
// (see Samples.h).
#include "bench/fitsbench/Samples.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bench/common/Files.h"
#include "platform/muldiv.h"

namespace fitsbench {
namespace {

// Supplies the memory and the sample arithmetic that the comparison cases need. The 16-bit route
// is swap16, range16, then a Grey16Map made from that range and applied by grey16Row; for 32 bits
// swap32AndRange joins the first two steps ahead of Grey32Map and grey32Row. A map is valid only
// for samples within the range it was built from. Swaps and conversions overwrite their input, so
// each runs once per page, in this order.
constexpr size_t kHugePage = size_t{2} << 20;

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// ---------------------------------------------------------------- buffers

HugeBuffer::HugeBuffer(size_t bytes) : length(bench::roundUp(bytes == 0 ? 1 : bytes, kHugePage)) {
    // The extra 2 MiB leave room for an aligned start wherever the mapping lands. For 4 MiB at
    // address 5 MiB the span is 5..11; 5..6 and 10..11 are given back and 6..10 is kept. The
    // destructor unmaps only the kept part, so the ends must go here.
    const size_t span = length + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    const auto base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = bench::roundUp(base, kHugePage);
    if (aligned > base) munmap(raw, aligned - base);
    const uintptr_t end = base + span;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    data = reinterpret_cast<uint8_t*>(aligned);
    // Only a hint, so its result is ignored: without huge pages the buffer works on ordinary ones.
    madvise(data, length, MADV_HUGEPAGE);
}

HugeBuffer::~HugeBuffer() {
    if (data != nullptr) munmap(data, length);
}

MallocBuffer::MallocBuffer(size_t bytes) : data(static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes))) {}

MallocBuffer::~MallocBuffer() { std::free(data); }

// ---------------------------------------------------------------- byte loops

[[gnu::target_clones("avx2", "default")]] void swap16(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(p + 2 * i, &v, 2);
    }
}

[[gnu::target_clones("avx2", "default")]] void swap32(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) store32(p + 4 * i, __builtin_bswap32(load32(p + 4 * i)));
}

[[gnu::target_clones("avx2", "default")]] Range range16(const int16_t* s, size_t n) {
    // Starting from the opposite limits makes n = 0 return lo above hi, a negative span for which
    // Grey16Map does not stretch.
    int32_t a = INT16_MAX, b = INT16_MIN;
    for (size_t i = 0; i < n; ++i) {
        a = s[i] < a ? s[i] : a;
        b = s[i] > b ? s[i] : b;
    }
    return {a, b};
}

[[gnu::target_clones("avx2", "default")]] Range range32(const int32_t* s, size_t n) {
    int32_t a = s[0], b = s[0];
    for (size_t i = 0; i < n; ++i) {
        a = s[i] < a ? s[i] : a;
        b = s[i] > b ? s[i] : b;
    }
    return {a, b};
}

[[gnu::target_clones("avx2", "default")]] Range swap32AndRange(uint8_t* p, size_t n) {
    int32_t a = INT32_MAX, b = INT32_MIN;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = __builtin_bswap32(load32(p + 4 * i));
        store32(p + 4 * i, v);
        const auto s = int32_t(v);
        a = s < a ? s : a;
        b = s > b ? s : b;
    }
    return {a, b};
}

// ---------------------------------------------------------------- conversions

Grey16Map::Grey16Map(Range range) : minimum(range.lo) {
    // A constant page has span 0 and is not stretched, which also keeps the division below from a
    // zero divisor. For samples 100..1600 the span is 1500, and d = 500 maps to 21845.
    const int32_t span = range.hi - range.lo;
    stretch = span >= 1 && span <= 2047;
    if (stretch)
        for (int32_t d = 0; d <= span; ++d) table[d] = uint16_t(fitsfilter::MulDiv(d, 65535, span));
}

[[gnu::target_clones("avx2", "default")]] void grey16Row(int16_t* row, int32_t width, const Grey16Map& m) {
    auto* out = reinterpret_cast<uint16_t*>(row);
    if (m.stretch) {
        for (int32_t i = 0; i < width; ++i) out[i] = m.table[row[i] - m.minimum];
    } else {
        // Flipping the top bit keeps the order of the samples: -32768 becomes 0, 0 becomes 32768
        // and 32767 becomes 65535.
        for (int32_t i = 0; i < width; ++i) out[i] = uint16_t(uint16_t(row[i]) ^ 0x8000u);
    }
}

Grey32Map::Grey32Map(Range range) {
    // The span needs 64 bits, as the full 32-bit range is 4294967295. For -1000000..1000000 the
    // scale is about 0.0001275 and the offset 127.
    const int64_t span = int64_t{range.hi} - range.lo;
    scale = span == 0 ? 0.0 : double(float(255.0 / double(span)));
    offset = double(int64_t(double(-int64_t{range.lo}) * scale));
}

// The clamp in the operand order of the processor's max and min, as the
// module writes it: v is never NaN, and -0.0 and 0.0 give the same level.
[[gnu::target_clones("avx2", "default")]] void grey32Row(int32_t* row, int32_t width, const Grey32Map& m) {
    const double scale = m.scale, offset = m.offset;
    auto* out = reinterpret_cast<uint32_t*>(row);
    for (int32_t i = 0; i < width; ++i) {
        // Product and offset are truncated separately, so in that example the minimum gives -127 +
        // 127 = 0 and the maximum 127 + 127 = 254, not 255.
        double v = std::trunc(double(row[i]) * scale) + offset;
        v = v > 0.0 ? v : 0.0;
        v = v < 255.0 ? v : 255.0;
        const uint32_t g = uint32_t(int32_t(v));
        out[i] = g | g << 8 | g << 16;
    }
}

}  // namespace fitsbench
