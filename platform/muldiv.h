// The Windows arithmetic routine MulDiv: kernel32's own on Windows, and a
// stand-in with its rounding everywhere else.
#pragma once

#include <cstdint>

#if defined(_WIN32)
// As <windows.h> declares it; the module includes no more of the API.
extern "C" __declspec(dllimport) int __stdcall MulDiv(int nNumber, int nNumerator, int nDenominator);
#endif

namespace fitsfilter {

// Returns number x numerator / denominator, the product taken in 64 bits and
// the quotient rounded to the nearest integer, halves away from zero.
// Returns -1 when denominator is 0 or the rounded result does not fit in a
// signed 32-bit integer (so -1 is also an ordinary result: callers that can
// overflow must tell the two apart themselves).
constexpr int32_t MulDiv(int32_t number, int32_t numerator, int32_t denominator) {
    if (denominator == 0) return -1;
    const int64_t product = int64_t{number} * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    // |product| <= 2^62 and |denominator| <= 2^31, so neither magnitude overflows.
    const uint64_t n = product < 0 ? uint64_t(-product) : uint64_t(product);
    const uint64_t d = denominator < 0 ? uint64_t(-int64_t{denominator}) : uint64_t(denominator);
    uint64_t q = n / d;
    if (2 * (n % d) >= d) ++q;
    if (negative) {
        if (q > uint64_t{1} << 31) return -1;
        return int32_t(-int64_t(q));
    }
    if (q > uint64_t{INT32_MAX}) return -1;
    return int32_t(q);
}

// The MulDiv the module calls: kernel32's on Windows, the stand-in above on
// every other platform. The two agree wherever the module calls it (a
// non-negative number, a positive denominator); a test on Windows compares
// them over the whole range except a result of exactly -2^31, which the
// stand-in returns and kernel32 reports as -1.
#if defined(_WIN32)
inline int32_t systemMulDiv(int32_t number, int32_t numerator, int32_t denominator) {
    return ::MulDiv(number, numerator, denominator);
}
#else
constexpr int32_t systemMulDiv(int32_t number, int32_t numerator, int32_t denominator) {
    return MulDiv(number, numerator, denominator);
}
#endif

}  // namespace fitsfilter
