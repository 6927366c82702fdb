#include "Common/Fit/Samples.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/muldiv.h"

#if defined(__x86_64__)
#include <cpuid.h>
#define FITSFILTER_X86_DISPATCH 1
#endif

namespace fitsfilter {

namespace {

inline uint16_t loadNative16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeNative16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline uint32_t loadNative32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeNative32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

inline uint16_t readBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t readBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

// ---- Vector levels ---------------------------------------------------------
//
// The page-sized loops are compiled three times, for the baseline and for
// two wider vector levels, and each call runs the widest one the processor
// offers. The level is asked of the processor once per page rather than
// cached, because the module keeps no state.

VectorLevel detectVectorLevel() {
#if defined(FITSFILTER_X86_DISPATCH)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d) == 0) return VectorLevel::kBaseline;
    const unsigned extended = c;
    if ((extended & bit_LAHF_LM) == 0) return VectorLevel::kBaseline;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return VectorLevel::kBaseline;
    const unsigned v2 = bit_SSE3 | bit_SSSE3 | bit_SSE4_1 | bit_SSE4_2 | bit_POPCNT | bit_CMPXCHG16B;
    if ((c & v2) != v2) return VectorLevel::kBaseline;
    const unsigned v3 = bit_AVX | bit_FMA | bit_F16C | bit_MOVBE | bit_OSXSAVE;
    if ((c & v3) != v3) return VectorLevel::kV2;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0x6) != 0x6) return VectorLevel::kV2;  // the OS saves no YMM state
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return VectorLevel::kV2;
    const unsigned v3Leaf7 = bit_AVX2 | bit_BMI | bit_BMI2;
    if ((b & v3Leaf7) != v3Leaf7) return VectorLevel::kV2;
    if ((extended & bit_LZCNT) == 0) return VectorLevel::kV2;
    return VectorLevel::kV3;
#else
    return VectorLevel::kBaseline;
#endif
}

// Defines name(params..., VectorLevel level) over name##Loop(args).
#if defined(FITSFILTER_X86_DISPATCH)
#define FITSFILTER_VARIANTS(name, result, args, ...)                                           \
    result name##Baseline(__VA_ARGS__) { return name##Loop args; }                             \
    [[gnu::target("arch=x86-64-v2")]] result name##V2(__VA_ARGS__) { return name##Loop args; } \
    [[gnu::target("arch=x86-64-v3")]] result name##V3(__VA_ARGS__) { return name##Loop args; } \
    result name(__VA_ARGS__, VectorLevel level) {                                              \
        switch (level) {                                                                       \
            case VectorLevel::kV3: return name##V3 args;                                       \
            case VectorLevel::kV2: return name##V2 args;                                       \
            default: return name##Baseline args;                                               \
        }                                                                                      \
    }
#else
#define FITSFILTER_VARIANTS(name, result, args, ...) \
    result name(__VA_ARGS__, VectorLevel) { return name##Loop args; }
#endif

// ---- Loading 16-bit pages ----------------------------------------------------

namespace {

[[gnu::always_inline]] inline SampleRange decode16AndRangeLoop(uint8_t* samples, int64_t count) {
    int32_t minimum = INT16_MAX;
    int32_t maximum = INT16_MIN;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* p = samples + 2 * i;
        const uint16_t v = readBe16(p);
        storeNative16(p, uint16_t(v ^ 0x8000u));
        const int32_t s = int16_t(v);
        minimum = s < minimum ? s : minimum;
        maximum = s > maximum ? s : maximum;
    }
    return {minimum, maximum};
}

// MulDiv(d, 65535, span) for 0 <= d <= span is floor((2n + span) / 2span)
// with n = 65535 d (the half rounds up, and nothing is negative). Adding
// 0.5 to that numerator (below 2^28, so exact) puts the true quotient at
// least 0.5 / 2span >= 1.2e-4 away from an integer, while the product with
// the rounded reciprocal errs by less than 2^-35: the truncation is exact.
// The constructor still checks every entry against MulDiv.
inline uint16_t stretchLevel(int32_t d, double bias, double reciprocal) {
    return uint16_t(int32_t((double(d) * 131070.0 + bias) * reciprocal));
}

// Samples arrive as s + 32768, so their distance from the minimum is the
// distance of the stored values from the stored minimum.
[[gnu::always_inline]] inline void stretchRow16Loop(uint8_t* row, int32_t width, int32_t lowest, double bias,
                                                    double reciprocal) {
    for (int32_t i = 0; i < width; ++i) {
        uint8_t* p = row + 2 * i;
        storeNative16(p, stretchLevel(int32_t(loadNative16(p)) - lowest, bias, reciprocal));
    }
}

FITSFILTER_VARIANTS(stretchRow16, void, (row, width, lowest, bias, reciprocal), uint8_t* row, int32_t width,
                    int32_t lowest, double bias, double reciprocal)

}  // namespace

FITSFILTER_VARIANTS(decode16AndRange, SampleRange, (samples, count), uint8_t* samples, int64_t count)

Grey16::Grey16(SampleRange range, VectorLevel level)
    : lowest_(range.minimum + 32768), level_(level), table_{} {
    const int32_t span = range.maximum - range.minimum;
    stretch_ = span >= 1 && span <= 2047;
    if (!stretch_) return;
    bias_ = double(span) + 0.5;
    reciprocal_ = 1.0 / double(2 * span);
    arithmetic_ = true;
    for (int32_t d = 0; d <= span; ++d) {
        table_[d] = uint16_t(systemMulDiv(d, 65535, span));
        if (stretchLevel(d, bias_, reciprocal_) != table_[d]) arithmetic_ = false;
    }
}

void Grey16::convertRow(uint8_t* row, int32_t width) const {
    if (!stretch_) return;  // decoding already flipped the top bit
    if (arithmetic_) {
        stretchRow16(row, width, lowest_, bias_, reciprocal_, level_);
        return;
    }
    for (int32_t i = 0; i < width; ++i) {
        uint8_t* p = row + 2 * i;
        storeNative16(p, table_[loadNative16(p) - lowest_]);
    }
}

// ---- Loading 32-bit pages ----------------------------------------------------

namespace {

[[gnu::always_inline]] inline SampleRange swap32AndRangeLoop(uint8_t* samples, int64_t count) {
    int32_t minimum = int32_t(readBe32(samples));
    int32_t maximum = minimum;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* p = samples + 4 * i;
        const uint32_t v = readBe32(p);
        storeNative32(p, v);
        const int32_t s = int32_t(v);
        minimum = s < minimum ? s : minimum;
        maximum = s > maximum ? s : maximum;
    }
    return {minimum, maximum};
}

// The product is the double-precision product the mapping defines. Its
// truncation and the offset are integers below 2^40, so their sum is exact
// in double arithmetic and equals the 64-bit integer sum; the clamp then
// gives the same level as integer arithmetic would, in a form that
// vectorises.
inline uint32_t grey32Level(int32_t sample, double scale, double offset) {
    double v = std::trunc(double(sample) * scale) + offset;
    // The processor's max and min, in the operand order they take: v is
    // never NaN, and -0.0 and 0.0 give the same level.
    v = v > 0.0 ? v : 0.0;
    v = v < 255.0 ? v : 255.0;
    return uint32_t(int32_t(v));
}

[[gnu::always_inline]] inline void convertRow32Loop(uint8_t* row, int32_t width, double scale,
                                                    double offset) {
    for (int32_t i = 0; i < width; ++i) {
        uint8_t* p = row + 4 * i;
        const uint32_t v = grey32Level(int32_t(loadNative32(p)), scale, offset);
        storeNative32(p, v | v << 8 | v << 16);
    }
}

FITSFILTER_VARIANTS(convertRow32, void, (row, width, scale, offset), uint8_t* row, int32_t width,
                    double scale, double offset)

}  // namespace

FITSFILTER_VARIANTS(swap32AndRange, SampleRange, (samples, count), uint8_t* samples, int64_t count)

Grey32::Grey32(SampleRange range, VectorLevel level) : level_(level) {
    const int64_t span = int64_t{range.maximum} - range.minimum;
    // A flat page has scale 0 and offset 0, so every sample becomes 0.
    const float scale = span == 0 ? 0.0f : float(255.0 / double(span));
    scale_ = double(scale);
    offset_ = double(int64_t(double(-int64_t{range.minimum}) * scale_));
}

uint32_t Grey32::level(int32_t sample) const { return grey32Level(sample, scale_, offset_); }

void Grey32::convertRow(uint8_t* row, int32_t width) const {
    convertRow32(row, width, scale_, offset_, level_);
}

// ---- Saving --------------------------------------------------------------

// One load and one store per sample, in the machine's native order, so
// that the loop vectorises; host samples are little-endian by contract.
void encodeRow16(uint8_t* row, int32_t width) {
    for (int32_t i = 0; i < width; ++i) {
        uint8_t* p = row + 2 * i;
        uint16_t host = loadNative16(p);
        if constexpr (std::endian::native == std::endian::big) host = __builtin_bswap16(host);
        uint16_t stored = uint16_t(host + 0x8000u);
        if constexpr (std::endian::native == std::endian::little) stored = __builtin_bswap16(stored);
        storeNative16(p, stored);
    }
}

// As encodeRow16: the pixel's bytes are taken from one native load.
void encodeRow32(uint8_t* row, int32_t rowBytes) {
    const int32_t pixels = rowBytes / 4;
    for (int32_t i = 0; i < pixels; ++i) {
        uint8_t* p = row + 4 * i;
        uint32_t host = loadNative32(p);
        if constexpr (std::endian::native == std::endian::big) host = __builtin_bswap32(host);
        const uint32_t grey = 11u * (host & 0xFFu) + 59u * (host >> 8 & 0xFFu) + 30u * (host >> 16 & 0xFFu);
        // grey is below 2^15, so its big-endian bytes are 0, 0, grey >> 8,
        // grey & 0xFF: two shifts, which vectorise without a byte shuffle.
        const uint32_t stored =
            std::endian::native == std::endian::little ? (grey & 0xFFu) << 24 | (grey >> 8) << 16 : grey;
        storeNative32(p, stored);
    }
}

}  // namespace fitsfilter
