// kernel32's MulDiv beside the stand-in that the other platforms use: a
// table of edge cases and ten million pseudo-random triples, which must give
// the same result in both.
//
// Two corners are left out of the comparison, each for a reason of its own:
// - a result of exactly -2^31: the stand-in returns it (it fits in 32 bits),
//   while kernel32 reports it as an overflow (-1);
// - a denominator of -2^31 under Wine, whose MulDiv negates the denominator
//   in 32 bits (and so overflows). On Windows itself these are compared.
// The module calls MulDiv with a non-negative number and a denominator of
// 1..2047 only, far from both.
#include "platform/muldiv.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace {

bool underWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether the triple lies where the two are compared (see above).
bool compared(int32_t number, int32_t numerator, int32_t denominator, bool wine) {
    if (wine && denominator == INT32_MIN) return false;
    return fitsfilter::MulDiv(number, numerator, denominator) != INT32_MIN;
}

// splitmix64: a fixed seed gives every run the same triples.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A 32-bit value of random magnitude: uniform bits would make nearly
    // every product overflow, so the width is drawn first (1..32 bits).
    int32_t value() {
        const uint64_t bits = next();
        const unsigned width = 1 + unsigned(bits % 32);
        const uint32_t magnitude = uint32_t(bits >> 32) >> (32 - width);
        return int32_t((bits >> 8) & 1 ? 0u - magnitude : magnitude);
    }
};

TEST(MulDivKernel32, EdgeTableAgrees) {
    struct Case {
        int32_t number, numerator, denominator;
    };
    const Case cases[] = {
        // Halves, in every sign combination, and either side of a half.
        {1, 3, 2},
        {-1, 3, 2},
        {1, -3, 2},
        {1, 3, -2},
        {-1, -3, 2},
        {-1, 3, -2},
        {1, -3, -2},
        {-1, -3, -2},
        {5, 1, 2},
        {-5, 1, 2},
        {1, 1, 3},
        {2, 1, 3},
        {-1, 1, 3},
        {-2, 1, 3},
        {1, 1, -3},
        {2, 1, -3},
        {7, 1, 4},
        {-7, 1, 4},
        {9, 1, 4},
        {-9, 1, 4},
        {1, 65535, 2},
        {3, 65535, 2},
        {1023, 65535, 2047},
        // Exact quotients and zeros.
        {6, 4, 3},
        {-6, 4, 3},
        {6, -4, -3},
        {0, 5, 7},
        {0, -5, 7},
        {5, 0, -7},
        {0, 0, 1},
        // A zero denominator.
        {5, 5, 0},
        {0, 0, 0},
        {INT32_MIN, INT32_MIN, 0},
        {INT32_MAX, -1, 0},
        // -1 as an ordinary result.
        {-1, 1, 1},
        {1, -7, 7},
        {-3, 1, 3},
        // The edges of the 32-bit range, and overflow past them.
        {INT32_MAX, 1, 1},
        {INT32_MAX, 2, 2},
        {INT32_MAX, INT32_MAX, INT32_MAX},
        {INT32_MAX, -1, -1},
        {-INT32_MAX, 1, 1},
        {INT32_MAX, -1, 1},
        {INT32_MAX, 2, 1},
        {INT32_MIN, 2, 1},
        {INT32_MIN, -1, 1},
        {INT32_MIN, 1, -1},
        {INT32_MIN, INT32_MIN, 1},
        {INT32_MIN, INT32_MIN, -1},
        {INT32_MAX, 3, 2},
        {INT32_MIN, INT32_MIN, INT32_MIN},
        {INT32_MIN, 1, INT32_MIN},
        {INT32_MAX, INT32_MAX, INT32_MIN},
        {65535, 65537, 2},
        {-65535, 65537, 2},
        {65535, -65537, -2},
        {-65535, -65537, 2},
        // Products beyond 32 bits that come back into range.
        {100000, 100000, 7},
        {-100000, 100000, 7},
        {46341, 46341, 2},
        {1 << 30, 4, 3},
        {-(1 << 30), 4, -3},
    };
    const bool wine = underWine();
    int checked = 0;
    for (const Case& c : cases) {
        if (!compared(c.number, c.numerator, c.denominator, wine)) continue;
        ++checked;
        EXPECT_EQ(::MulDiv(c.number, c.numerator, c.denominator),
                  fitsfilter::MulDiv(c.number, c.numerator, c.denominator))
            << "MulDiv(" << c.number << ", " << c.numerator << ", " << c.denominator << ")";
    }
    std::printf("edge table: %d of %d cases compared\n", checked, int(sizeof cases / sizeof cases[0]));
}

TEST(MulDivKernel32, TenMillionRandomTriplesAgree) {
    constexpr int64_t kTriples = 10'000'000;
    const bool wine = underWine();
    Random random{20240601};
    int64_t checked = 0;
    int64_t overflowed = 0;
    for (int64_t i = 0; i < kTriples; ++i) {
        const int32_t number = random.value();
        const int32_t numerator = random.value();
        const int32_t denominator = random.value();
        if (!compared(number, numerator, denominator, wine)) continue;
        const int32_t expected = fitsfilter::MulDiv(number, numerator, denominator);
        ++checked;
        if (expected == -1) ++overflowed;
        ASSERT_EQ(::MulDiv(number, numerator, denominator), expected)
            << "MulDiv(" << number << ", " << numerator << ", " << denominator << ")";
    }
    std::printf("random triples: %lld of %lld compared and equal (%lld of them -1)\n", (long long)checked,
                (long long)kTriples, (long long)overflowed);
    EXPECT_GT(checked, kTriples * 99 / 100);
}

// Everything the module asks of it: the 16-bit stretch's table.
TEST(MulDivKernel32, EveryStretchLevelAgrees) {
    for (int32_t range = 1; range <= 2047; ++range)
        for (int32_t d = 0; d <= range; ++d)
            ASSERT_EQ(fitsfilter::systemMulDiv(d, 65535, range), fitsfilter::MulDiv(d, 65535, range))
                << d << "/" << range;
}

}  // namespace
