// The named size rules on their own: where each one draws its line, and
// that the wrapping product wraps as the format's 32-bit arithmetic does.
#include "Common/io/Sizes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using fitsfilter::productFits32;
using fitsfilter::saturatingProduct64;
using fitsfilter::wrappingProduct32;

TEST(Sizes, ProductFits32JudgesTheWholeProduct) {
    struct Case {
        std::int32_t a, b, c;
        bool fits;
        std::int32_t product;
    };
    const Case cases[] = {
        {4, 1000, 1, true, 4000},
        {1, INT32_MAX, 1, true, INT32_MAX},
        {2, 1073741824, 1, false, 0},                 // 2^31: one past the limit
        {-1, 5, 1, false, 0},                         // negative
        {-2, -3, 1, true, 6},                         // two negative factors: the caller's to refuse
        {4, 1073741824, 0, true, 0},                  // a zero factor makes any size 0
        {INT32_MAX, INT32_MAX, INT32_MAX, false, 0},  // beyond 64 bits
        {INT32_MIN, INT32_MIN, -2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " x " << c.b << " x " << c.c);
        std::int32_t product = -7;
        EXPECT_EQ(productFits32(c.a, c.b, c.c, product), c.fits);
        EXPECT_EQ(product, c.fits ? c.product : -7) << "untouched on refusal";
        if (c.c == 1) {
            std::int32_t two = -7;
            EXPECT_EQ(productFits32(c.a, c.b, two), c.fits);
            EXPECT_EQ(two, c.fits ? c.product : -7);
        }
    }
}

TEST(Sizes, SaturatingAndWrappingProducts) {
    EXPECT_EQ(saturatingProduct64(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
    EXPECT_EQ(saturatingProduct64(std::uint64_t{1} << 32, std::uint64_t{1} << 32), UINT64_MAX);
    EXPECT_EQ(wrappingProduct32(4, 1 << 29, 1), INT32_MIN);  // 2^31 wraps negative
    EXPECT_EQ(wrappingProduct32(4, 1 << 30, 1), 0);          // 2^32 wraps to nothing
    EXPECT_EQ(wrappingProduct32(2, 3, -1), -6);
}

}  // namespace
