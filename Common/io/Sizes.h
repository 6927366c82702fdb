// Size arithmetic on header values and host bitmaps, one name per rule. The
// factors are 32-bit header or bitmap values, so each product is exact in 64
// bits before it is judged.
#pragma once

#include <cstdint>

namespace fitsfilter {

// a x b as a signed 32-bit count: true and the product in result when it is
// in 0..INT32_MAX; false, result untouched, when it is negative or larger.
[[nodiscard]] constexpr bool productFits32(int32_t a, int32_t b, int32_t& result) {
    const int64_t product = int64_t{a} * b;
    if (product < 0 || product > INT32_MAX) return false;
    result = int32_t(product);
    return true;
}

// a x b x c as a signed 32-bit count, judged as the two-factor form judges
// a x b: only the whole product counts, so a zero factor gives 0 however
// large the others are.
[[nodiscard]] constexpr bool productFits32(int32_t a, int32_t b, int32_t c, int32_t& result) {
    int64_t product = 0;
    if (__builtin_mul_overflow(int64_t{a} * b, int64_t{c}, &product)) return false;
    if (product < 0 || product > INT32_MAX) return false;
    result = int32_t(product);
    return true;
}

// a x b in 64 bits, UINT64_MAX when the product does not fit.
[[nodiscard]] constexpr uint64_t saturatingProduct64(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// a x b x c computed in unsigned 32 bits and read back as a signed 32-bit
// count: it wraps on purpose, where the format's 32-bit arithmetic is what
// a file is read by. The result may be negative; callers guard what follows.
[[nodiscard]] constexpr int32_t wrappingProduct32(int32_t a, int32_t b, int32_t c) {
    return int32_t(uint32_t(a) * uint32_t(b) * uint32_t(c));
}

}  // namespace fitsfilter
