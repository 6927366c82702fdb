// The MulDiv stand-in on its own: rounding to nearest with halves away from
// zero in every sign combination, -1 for a zero divisor or a result outside
// the signed 32-bit range, and the values the 16-bit stretch relies on.
#include "platform/muldiv.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using fitsfilter::MulDiv;

// MulDiv is usable in constant expressions; these hold when the file compiles.
static_assert(MulDiv(1, 3, 2) == 2);
static_assert(MulDiv(-1, 3, 2) == -2);
static_assert(MulDiv(1, 1, 0) == -1);

#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 Wide;

// number x numerator / denominator rounded half away from zero, in 128-bit
// arithmetic; -1 for a zero divisor or a result outside int32.
std::int32_t reference(std::int32_t number, std::int32_t numerator, std::int32_t denominator) {
    if (denominator == 0) return -1;
    Wide n = static_cast<Wide>(number) * numerator;
    Wide d = denominator;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    const Wide magnitude = n < 0 ? -n : n;
    Wide q = (2 * magnitude + d) / (2 * d);
    if (n < 0) q = -q;
    if (q > INT32_MAX || q < INT32_MIN) return -1;
    return static_cast<std::int32_t>(q);
}
#else
// The same on a target without 128-bit integers (32-bit x86): magnitudes
// in unsigned 64 bits, where 2 |product| + |denominator| <= 2^63 + 2^31
// still fits.
std::int32_t reference(std::int32_t number, std::int32_t numerator, std::int32_t denominator) {
    if (denominator == 0) return -1;
    const std::int64_t n = static_cast<std::int64_t>(number) * numerator;
    const bool negative = (n < 0) != (denominator < 0);
    const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::uint64_t d = denominator < 0
                                ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(denominator))
                                : static_cast<std::uint64_t>(denominator);
    const std::uint64_t q = (2 * magnitude + d) / (2 * d);
    if (negative ? q > std::uint64_t{1} << 31 : q > std::uint64_t{INT32_MAX}) return -1;
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(q)) : static_cast<std::int32_t>(q);
}
#endif

struct Case {
    std::int32_t number, numerator, denominator, expected;
};

TEST(MulDivTest, RoundingAndLimits) {
    const Case cases[] = {
        // Halves go away from zero, whichever argument carries the sign.
        {1, 3, 2, 2},
        {-1, 3, 2, -2},
        {1, -3, 2, -2},
        {1, 3, -2, -2},
        {-1, -3, 2, 2},
        {-1, 3, -2, 2},
        {1, -3, -2, 2},
        {-1, -3, -2, -2},
        {5, 1, 2, 3},
        {-5, 1, 2, -3},
        // Below and above a half.
        {1, 1, 3, 0},
        {2, 1, 3, 1},
        {-1, 1, 3, 0},
        {-2, 1, 3, -1},
        {1, 1, -3, 0},
        {2, 1, -3, -1},
        // Exact division.
        {6, 4, 3, 8},
        {-6, 4, 3, -8},
        {6, -4, -3, 8},
        {0, 5, 7, 0},
        {0, -5, 7, 0},
        // A zero divisor.
        {5, 5, 0, -1},
        {0, 0, 0, -1},
        {INT32_MIN, INT32_MIN, 0, -1},
        // -1 as an ordinary result.
        {-1, 1, 1, -1},
        {1, -7, 7, -1},
        // Results at the edges of the signed 32-bit range.
        {INT32_MAX, 1, 1, INT32_MAX},
        {INT32_MIN, 1, 1, INT32_MIN},
        {INT32_MAX, 2, 2, INT32_MAX},
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
        {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
        {INT32_MIN, -1, 1, -1},  // 2^31
        {INT32_MIN, 1, -1, -1},  // 2^31
        {INT32_MAX, -1, -1, INT32_MAX},
        {INT32_MAX, 2, 1, -1},
        {INT32_MIN, 2, 1, -1},
        {INT32_MIN, INT32_MIN, 1, -1},  // 2^62
        {INT32_MIN, INT32_MIN, -1, -1},
        {INT32_MAX, 3, 2, -1},
        // Rounding itself crosses the edge: 2^32 - 1 over 2 is 2^31 - 0.5.
        {65535, 65537, 2, -1},
        {-65535, 65537, 2, INT32_MIN},
        {65535, -65537, -2, -1},
        // A product beyond 32 bits that comes back into range.
        {INT32_MAX, INT32_MAX, INT32_MIN, -2147483646},
        {100000, 100000, 7, 1428571429},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.expected)
            << "MulDiv(" << c.number << ", " << c.numerator << ", " << c.denominator << ")";
    }
}

TEST(MulDivTest, AgreesWithWideArithmeticOnEdgeValues) {
    const std::int32_t values[] = {0,
                                   1,
                                   -1,
                                   2,
                                   -2,
                                   3,
                                   -3,
                                   7,
                                   65535,
                                   -65535,
                                   65536,
                                   46341,
                                   -46341,
                                   1 << 30,
                                   -(1 << 30),
                                   INT32_MAX,
                                   INT32_MIN,
                                   INT32_MAX - 1,
                                   INT32_MIN + 1};
    for (std::int32_t a : values)
        for (std::int32_t b : values)
            for (std::int32_t d : values)
                ASSERT_EQ(MulDiv(a, b, d), reference(a, b, d))
                    << "MulDiv(" << a << ", " << b << ", " << d << ")";
}

// The 16-bit load stretches s - min over a range of 1..2047 to 0..65535 with
// MulDiv(d, 65535, range): both ends exact, monotonic, never -1.
TEST(MulDivTest, SixteenBitStretch) {
    EXPECT_EQ(MulDiv(1, 65535, 2), 32768);  // 32767.5
    EXPECT_EQ(MulDiv(1, 65535, 1000), 66);  // 65.535
    EXPECT_EQ(MulDiv(1, 65535, 2047), 32);  // 32.0156
    EXPECT_EQ(MulDiv(1023, 65535, 2047), 32751);
    EXPECT_EQ(MulDiv(1024, 65535, 2047), 32784);
    EXPECT_EQ(MulDiv(2046, 65535, 2047), 65503);
    for (std::int32_t range = 1; range <= 2047; ++range) {
        ASSERT_EQ(MulDiv(0, 65535, range), 0) << range;
        ASSERT_EQ(MulDiv(range, 65535, range), 65535) << range;
        std::int32_t previous = 0;
        for (std::int32_t d = 1; d <= range; ++d) {
            const std::int32_t v = MulDiv(d, 65535, range);
            ASSERT_EQ(v, reference(d, 65535, range)) << d << "/" << range;
            ASSERT_GE(v, previous) << d << "/" << range;
            ASSERT_LE(v, 65535) << d << "/" << range;
            previous = v;
        }
    }
}

}  // namespace
