// Physical values: the reader of the header and the stored values of
// every BITPIX, with their scaling and blanks.
#include "support/FitsBuilder.h"
#include "tools/Errors.hpp"
#include "tools/PhysicalValues.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace fitstool {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Cards = std::vector<std::pair<std::string, std::string>>;

std::vector<std::uint8_t> fitsFile(int bitpix, const std::vector<std::int64_t>& axes,
                                   const std::vector<std::int64_t>& stored, const Cards& cards = {}) {
    fits::Builder b;
    b.card("SIMPLE", true).card("BITPIX", bitpix).card("NAXIS", static_cast<std::int64_t>(axes.size()));
    for (std::size_t i = 0; i < axes.size(); ++i) b.card("NAXIS" + std::to_string(i + 1), axes[i]);
    for (const auto& [keyword, value] : cards) b.card(keyword, value);
    return std::move(b.end().samples(bitpix, stored).padData()).bytes();
}

std::int64_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }
std::int64_t bitsOf(double v) { return std::bit_cast<std::int64_t>(v); }

// Stored values of a float page, as the builder takes them.
std::vector<std::int64_t> floatBits(const std::vector<float>& values) {
    std::vector<std::int64_t> out;
    for (float v : values) out.push_back(bitsOf(v));
    return out;
}

fitsfilter::Card cardOf(const std::string& text) {
    fitsfilter::Card card;
    std::string padded = text;
    padded.resize(fitsfilter::kCardSize, ' ');
    std::memcpy(card.bytes, padded.data(), fitsfilter::kCardSize);
    return card;
}

// ---- Cards ------------------------------------------------------------------------

TEST(PhysicalCards, Reals) {
    struct Case {
        const char* card;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"BSCALE  =                  1.5", true, 1.5},
        {"BSCALE  =              -2.5D3 / a D exponent", true, -2500},
        {"BZERO   =                32768", true, 32768},
        {"BZERO   = +3.", true, 3},
        {"BZERO   = .25E-2", true, 0.0025},
        {"BZERO   =  1.0e+2/no blank before the comment", true, 100},
        {"BSCALE  =                 1.5.2", false, 0},
        {"BSCALE  =                  E5", false, 0},
        {"BSCALE  =                  1D", false, 0},
        {"BSCALE  =                  inf", false, 0},
        {"BSCALE  =                  nan", false, 0},
        {"BSCALE  = '1.0     '", false, 0},
        {"BSCALE  =                  1.0E400", false, 0},  // not finite as a double
        {"BSCALE  =                  T", false, 0},
        {"BSCALE  =", false, 0},
        {"BSCALE                     1.0", false, 0},  // no value indicator
        {"BSCALE  =                  1 2", false, 0},
    };
    for (const auto& c : cases) {
        const std::optional<double> v = cardReal(cardOf(c.card));
        EXPECT_EQ(v.has_value(), c.ok) << c.card;
        if (v && c.ok) {
            EXPECT_DOUBLE_EQ(*v, c.value) << c.card;
        }
    }
}

TEST(PhysicalCards, Integers) {
    struct Case {
        const char* card;
        bool ok;
        std::int64_t value;
    };
    const Case cases[] = {
        {"BLANK   =                 -32768 / the blank", true, -32768},
        {"BLANK   = -9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
        {"BLANK   = +9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
        {"BLANK   =  9223372036854775808", false, 0},
        {"BLANK   =                  1.0", false, 0},
        {"BLANK   =                  +", false, 0},
        {"BLANK   = 'x'", false, 0},
    };
    for (const auto& c : cases) {
        const std::optional<std::int64_t> v = cardInteger64(cardOf(c.card));
        EXPECT_EQ(v.has_value(), c.ok) << c.card;
        if (v && c.ok) {
            EXPECT_EQ(*v, c.value) << c.card;
        }
    }
}

// ---- Pages ------------------------------------------------------------------------

TEST(PhysicalPage, EveryBitpixScaledWithItsBlanks) {
    const float fmax = std::numeric_limits<float>::max();
    struct Case {
        const char* name;
        int bitpix;
        std::vector<std::int64_t> stored;
        Cards cards;
        std::vector<double> physical;  // NaN for a blank, in file order
        bool mayHaveBlanks;
    };
    const std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {"8-bit signed by BZERO",
         8,
         {0, 1, 128, 255},
         {{"BZERO", "-128"}, {"BLANK", "1"}},
         {-128, kNaN, 0, 127},
         true},
        {"16-bit, negative BSCALE",
         16,
         {-32768, -1, 0, 32767},
         {{"BSCALE", "-1.5"}, {"BZERO", "10"}},
         {49162, 11.5, 10, -49140.5},
         false},
        {"16-bit, BLANK", 16, {-32768, 7, 0, 32767}, {{"BLANK", "-32768"}}, {kNaN, 7, 0, 32767}, true},
        {"32-bit",
         32,
         {-2147483647 - 1, -5, 1000000, 2147483647},
         {{"BSCALE", "1.0E-3"}, {"BLANK", "-5"}},
         {-2147483.648, kNaN, 1000, 2147483.647},
         true},
        {"64-bit",
         64,
         {int64Min, -1, 1, 4503599627370497},
         {{"BLANK", "-9223372036854775808"}},
         {kNaN, -1, 1, 4503599627370497.0},
         true},
        {"64-bit beyond doubles' range when scaled",
         64,
         {1, 2, 3, 4},
         {{"BSCALE", "1.0D300"}},
         {1e300, 2e300, 3e300, 4e300},
         true},
        {"float, BLANK ignored",
         -32,
         floatBits({1.5f, NAN, INFINITY, -INFINITY}),
         {{"BSCALE", "2"}, {"BZERO", "-1"}, {"BLANK", "1"}},
         {2, kNaN, kInf, -kInf},
         true},
        {"float scaled past double range",
         -32,
         floatBits({fmax, -fmax, 0, 1}),
         {{"BSCALE", "1D300"}},
         {kInf, -kInf, 0, 1e300},
         true},
        {"double",
         -64,
         {bitsOf(0.1), bitsOf(-2.0), bitsOf(kNaN), bitsOf(1e300)},
         {{"BSCALE", "-5.0D-1"}},
         {-0.05, 1, kNaN, -5e299},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> file = fitsFile(c.bitpix, {2, 2}, c.stored, c.cards);
        const PhysicalPage page = readPhysicalPage(file, "page");
        EXPECT_EQ(page.bitpix, c.bitpix);
        EXPECT_EQ(page.mayHaveBlanks(), c.mayHaveBlanks);
        for (std::size_t i = 0; i < c.physical.size(); ++i) {
            const double v = page.value(0, i);
            if (std::isnan(c.physical[i])) {
                EXPECT_TRUE(std::isnan(v)) << "pixel " << i << ": " << v;
            } else {
                EXPECT_DOUBLE_EQ(v, c.physical[i]) << "pixel " << i;
            }
        }
    }
}

TEST(PhysicalPage, PlanesOfACube) {
    std::vector<std::int64_t> stored;
    for (int i = 0; i < 3 * 2 * 4 * 2; ++i) stored.push_back(i);
    const std::vector<std::uint8_t> file = fitsFile(16, {3, 2, 4, 2}, stored);
    const PhysicalPage page = readPhysicalPage(file, "cube");
    EXPECT_EQ(page.width, 3);
    EXPECT_EQ(page.height, 2);
    EXPECT_EQ(page.planes, 8u);
    EXPECT_EQ(page.value(5, 0), 30);
    EXPECT_EQ(page.value(7, 5), 47);
    // One axis: a single row.
    const PhysicalPage row = readPhysicalPage(fitsFile(8, {4}, {1, 2, 3, 4}), "row");
    EXPECT_EQ(row.width, 4);
    EXPECT_EQ(row.height, 1);
}

TEST(PhysicalPage, RefusalsNameTheCardOrSayTruncated) {
    auto withCards = [](const Cards& cards, std::vector<std::int64_t> axes = {2, 2}, int bitpix = 16) {
        return fitsFile(bitpix, axes, {1, 2, 3, 4}, cards);
    };
    std::vector<std::uint8_t> noEnd = withCards({});
    noEnd.resize(fits::kBlockBytes);
    std::memset(noEnd.data() + 5 * fits::kCardBytes, ' ', fits::kBlockBytes - 5 * fits::kCardBytes);
    std::vector<std::uint8_t> shortData = fitsFile(16, {100, 100}, {1, 2, 3});
    std::vector<std::uint8_t> unpadded = withCards({});
    unpadded.resize(fits::kBlockBytes + 8);  // the data unit's bytes, without the block's padding
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        const char* says;  // empty: read
    };
    const Case cases[] = {
        {"no END", noEnd, "no END card: the file is truncated"},
        {"the data unit cut short", shortData, "the file is truncated"},
        {"unpadded", unpadded, ""},
        {"BITPIX 12", fitsFile(12, {1, 1}, {}), "BITPIX = 12 is not a FITS image type"},
        {"NAXIS 0", fitsFile(8, {}, {}), "NAXIS = 0: the header holds no image"},
        {"NAXIS1 negative", withCards({}, {-3, 2}), "NAXIS1 = -3 is negative"},
        {"NAXIS3 zero", withCards({}, {2, 2, 0}), "NAXIS3 = 0: the image has no pixels"},
        {"a million planes", withCards({}, {2, 2, 1000000}), "NAXIS3 = 1000000: more pixels than the file"},
        {"BSCALE text", withCards({{"BSCALE", "'abc'"}}), "BSCALE = 'abc' is not a finite real number"},
        {"BZERO exponent", withCards({{"BZERO", "1.0E"}}), "BZERO = 1.0E is not a finite real number"},
        {"BLANK real", withCards({{"BLANK", "1.5"}}), "BLANK = 1.5 is not a 64-bit integer"},
        {"BLANK of a float page", withCards({{"BLANK", "1.5"}}, {1, 1}, -32), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.says == 0) {
            EXPECT_NO_THROW((void)readPhysicalPage(c.file, "in.fits"));
            continue;
        }
        try {
            (void)readPhysicalPage(c.file, "in.fits");
            ADD_FAILURE() << "read";
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("in.fits: ", 0), 0u) << e.what();
            EXPECT_EQ(e.exitCode(), kExitFile);
        }
    }
    // A missing axis card.
    std::vector<std::uint8_t> noNaxis2 = fits::Builder()
                                             .card("SIMPLE", true)
                                             .card("BITPIX", 8)
                                             .card("NAXIS", 2)
                                             .card("NAXIS1", 1)
                                             .end()
                                             .samples(8, {1})
                                             .padData()
                                             .bytes();
    EXPECT_THROW(
        {
            try {
                (void)readPhysicalPage(noNaxis2, "x");
            } catch (const ToolError& e) {
                EXPECT_NE(std::string(e.what()).find("no NAXIS2 card"), std::string::npos) << e.what();
                throw;
            }
        },
        ToolError);
}

}  // namespace
}  // namespace fitstool
