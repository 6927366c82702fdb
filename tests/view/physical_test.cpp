// Physical values and the stretches on them: the reader of the header and
// the stored values, and every interval against a plain reference (all the
// values sorted, or the sample taken value by value) on each of its code
// paths. Agreement with astropy on pages of every BITPIX is checked by
// physical_vs_astropy.py.
#include "support/FitsBuilder.h"
#include "fitshost/base/Errors.hpp"
#include "fitshost/view/PhysicalStretch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fitshost {
namespace {

// These tests build small FITS files in memory, read them back as physical pages, and check the
// values, intervals and pictures that come out. Stored numbers go through fitsFile, and float
// pages first through the bit helpers, then readPhysicalPage gives the page that the interval and
// picture calls work on. Expected results are written out by hand, or come from a slow reference
// that visits pixels one at a time. That reference borrows the library's own percentilePlace,
// zscaleStride and zscaleLimits, so it checks how values are selected and sampled rather than
// those formulas. Random pages use fixed seeds, so a failure can be repeated.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Serves as an expected value for overflowed scaling and, negated, as the direction in which
// nextafter steps down.
constexpr double kInf = std::numeric_limits<double>::infinity();

using Cards = std::vector<std::pair<std::string, std::string>>;

// The number of stored values is not checked against the axes, and the refusal tests rely on that
// to make files whose header promises more than they hold. Empty axes give NAXIS = 0 with no axis
// cards.
std::vector<std::uint8_t> fitsFile(int bitpix, const std::vector<std::int64_t>& axes,
                                   const std::vector<std::int64_t>& stored, const Cards& cards = {}) {
    fits::Builder b;
    b.card("SIMPLE", true).card("BITPIX", bitpix).card("NAXIS", static_cast<std::int64_t>(axes.size()));
    // FITS counts axes from 1 and the first varies fastest, so axes {3, 2} become NAXIS1 = 3 and
    // NAXIS2 = 2, two rows of three pixels.
    for (std::size_t i = 0; i < axes.size(); ++i) b.card("NAXIS" + std::to_string(i + 1), axes[i]);
    // A value is the card's raw text: a string has to bring its own quotes, as 'TOP-DOWN' does,
    // and a malformed number such as 1.0E can be written too. These cards must come before end()
    // closes the header.
    for (const auto& [keyword, value] : cards) b.card(keyword, value);
    return std::move(b.end().samples(bitpix, stored).padData()).bytes();
}

// Passing through uint32_t widens the pattern with zeros, so -2.0f becomes 3221225472 (0xC0000000)
// and not a negative number.
std::int64_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }
std::int64_t bitsOf(double v) { return std::bit_cast<std::int64_t>(v); }

// Stored values of a float page, as the builder takes them.
std::vector<std::int64_t> floatBits(const std::vector<float>& values) {
    std::vector<std::int64_t> out;
    // The loop variable has to stay a float: as a double it would pick the other overload and give
    // a 64-bit pattern, which a BITPIX -32 page cannot hold.
    for (float v : values) out.push_back(bitsOf(v));
    return out;
}

// Makes a header card from its text alone, so that the parsers can be tried without a file around
// them.
fitsfilter::Card cardOf(const std::string& text) {
    fitsfilter::Card card;
    std::string padded = text;
    // Fills the text with blanks to a full card, or cuts a longer one. The memcpy below reads
    // exactly kCardSize bytes and would run past a shorter string.
    padded.resize(fitsfilter::kCardSize, ' ');
    std::memcpy(card.bytes, padded.data(), fitsfilter::kCardSize);
    return card;
}

// Both parsers return an empty string on success and the reason otherwise. A bad text is recorded
// as a failure here, but the test goes on with whatever the mode then holds.
StretchMode modeOf(const std::string& stretch, const std::string& clip = {}) {
    StretchMode mode;
    EXPECT_EQ(parseStretch(stretch, mode), "");
    // Without a clip text parseClip is not called, so the limits stay as parseStretch left them.
    if (!clip.empty()) {
        EXPECT_EQ(parseClip(clip, mode), "");
    }
    return mode;
}

// The reference interval: every value that is not blank, sorted.
std::vector<double> sortedValues(const PhysicalPage& page, std::uint64_t plane = 0) {
    std::vector<double> values;
    for (std::uint64_t i = 0; i < page.planePixels(); ++i) {
        const double v = page.value(plane, i);
        // Infinities count as blank as well as NaN: the 3 x 2 picture test below has one NaN and
        // two infinities and expects three blanks. Leaving NaN out is also what lets std::sort
        // work, since NaN has no order.
        if (!isBlankValue(v)) values.push_back(v);
    }
    std::sort(values.begin(), values.end());
    return values;
}

// The list must be sorted and must not be empty, because an element is read in either branch.
double referencePercentile(const std::vector<double>& sorted, double percent) {
    const PercentilePlace place = percentilePlace(sorted.size(), percent);
    // A place on the last value has no neighbour above to interpolate with. With five values and
    // below = 4, 4 + 1 >= 5 holds and sorted[4] is returned, where the next line would read past
    // the end.
    if (place.below + 1 >= sorted.size()) return sorted[place.below];
    return place.between(sorted[place.below], sorted[place.below + 1]);
}

// ---- Cards ------------------------------------------------------------------------

TEST(PhysicalCards, Reals) {
    // Covers the number forms a card may use: a D exponent in either case, a point with digits on
    // one side only, a sign, and a comment that follows without a blank. Near misses have to give
    // no value at all, not the part that could be read.
    struct Case {
        const char* card;
        bool ok;
        // Compared only when ok is set, so the 0 of a refused card is never looked at.
        double value;
    };
    const Case cases[] = {
        {"BSCALE  =                  1.5", true, 1.5},
        {"BSCALE  =              -2.5D3 / a D exponent", true, -2500},
        {"BZERO   =                32768", true, 32768},
        {"BZERO   = +3.", true, 3},
        {"BZERO   = .25E-2", true, 0.0025},
        {"BZERO   = -1.d5", true, -100000},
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
        // Guards the dereference. If the two disagree, the check above has already failed and
        // there is no pair of values to compare.
        if (v && c.ok) {
            EXPECT_DOUBLE_EQ(*v, c.value) << c.card;
        }
    }
}

// The limits of int64_t are the point here: both ends must be read exactly, while
// 9223372036854775808, one past the top, must be refused instead of wrapping round. A real is
// refused even when it is whole, as 1.0 is.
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
    // Multiplied by a BSCALE of 1e300 this comes to about 3.4e338, beyond the greatest double of
    // about 1.8e308, so the physical value turns infinite.
    const float fmax = std::numeric_limits<float>::max();
    struct Case {
        const char* name;
        int bitpix;
        // In file order; for the float types these are bit patterns, not numbers.
        std::vector<std::int64_t> stored;
        Cards cards;
        std::vector<double> physical;  // NaN for a blank, in file order
        // Says whether blanks are possible, not whether one is there. The 64-bit page scaled by
        // 1.0D300 holds four ordinary values and still expects true, since a stored value near
        // 2^63 would overflow to infinity.
        bool mayHaveBlanks;
    };
    // Taken from numeric_limits because 9223372036854775808 does not fit in int64_t, so the
    // minimum cannot be written as a negated literal of that type.
    const std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
    // A physical value is BZERO + BSCALE * stored: in the negative BSCALE case, 10 - 1.5 * -32768
    // = 49162. BLANK is matched against the stored number before scaling, so in the 8-bit case
    // stored 1 is blank although it would scale to -127. On float pages BLANK plays no part, and
    // NaN marks the blank.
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
            // NaN is unequal to itself, so an expected blank needs a test of its own.
            if (std::isnan(c.physical[i])) {
                EXPECT_TRUE(std::isnan(v)) << "pixel " << i << ": " << v;
            } else {
                EXPECT_DOUBLE_EQ(v, c.physical[i]) << "pixel " << i;
            }
        }
    }
}

// Axes beyond the second are folded into one run of planes: 4 x 2 gives eight planes of 3 x 2
// pixels.
TEST(PhysicalPage, PlanesOfACube) {
    std::vector<std::int64_t> stored;
    // Each stored value is its own index in the file, so an expected value can be worked out:
    // plane 5 starts at 5 * 6 = 30, and the last pixel of plane 7 is 7 * 6 + 5 = 47.
    for (int i = 0; i < 3 * 2 * 4 * 2; ++i) stored.push_back(i);
    const std::vector<std::uint8_t> file = fitsFile(16, {3, 2, 4, 2}, stored);
    const PhysicalPage page = readPhysicalPage(file, "cube");
    EXPECT_EQ(page.width, 3);
    EXPECT_EQ(page.height, 2);
    EXPECT_EQ(page.planes, 8u);
    EXPECT_EQ(page.value(5, 0), 30);
    EXPECT_EQ(page.value(7, 5), 47);
    // Plane 5 holds 30 to 35. A greatest value of 47 here would mean that the interval ran over
    // the whole cube.
    EXPECT_EQ(physicalInterval(page, 5, modeOf("minmax")).limits.high, 35);
    // One axis: a single row.
    const PhysicalPage row = readPhysicalPage(fitsFile(8, {4}, {1, 2, 3, 4}), "row");
    // The file's bytes were a temporary that ended with the statement above, so only the page's
    // dimensions are looked at from here on.
    EXPECT_EQ(row.width, 4);
    EXPECT_EQ(row.height, 1);
}

// A refusal has to begin with the file's name, say what is wrong and carry the file exit code. The
// two empty expectations are neighbours of refused files that must still be read.
TEST(PhysicalPage, RefusalsNameTheCardOrSayTruncated) {
    // Four samples are written whatever the axes say. That fills the default 2 x 2 page, and falls
    // far short of the four million pixels that a million planes ask for.
    auto withCards = [](const Cards& cards, std::vector<std::int64_t> axes = {2, 2}, int bitpix = 16) {
        return fitsFile(bitpix, axes, {1, 2, 3, 4}, cards);
    };
    std::vector<std::uint8_t> noEnd = withCards({});
    // Keeps the header block alone, so that no later bytes can be taken for more header.
    noEnd.resize(fits::kBlockBytes);
    // The header holds five cards, SIMPLE, BITPIX, NAXIS, NAXIS1 and NAXIS2, and END is the sixth.
    // Blanking from card index 5 to the end of the block therefore removes END and nothing else.
    std::memset(noEnd.data() + 5 * fits::kCardBytes, ' ', fits::kBlockBytes - 5 * fits::kCardBytes);
    // The header promises 100 * 100 * 2 = 20000 bytes, while three samples pad out to a single
    // block of 2880.
    std::vector<std::uint8_t> shortData = fitsFile(16, {100, 100}, {1, 2, 3});
    std::vector<std::uint8_t> unpadded = withCards({});
    unpadded.resize(fits::kBlockBytes + 8);  // the data unit's bytes, without the block's padding
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        const char* says;  // empty: read
    };
    // The same BLANK of 1.5 is an error on a 16-bit page and harmless on a float page, where the
    // card does not apply. A negative axis and a zero axis have messages of their own.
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
        // An empty text marks a file that must be read; continue then skips the checks on the
        // refusal's message.
        if (*c.says == 0) {
            EXPECT_NO_THROW((void)readPhysicalPage(c.file, "in.fits"));
            continue;
        }
        try {
            (void)readPhysicalPage(c.file, "in.fits");
            // Reached only when the reader did not throw, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "read";
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // Searching backwards from position 0 can match only at the very start, so this asks
            // that the message begins with the name given to the reader.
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
    // EXPECT_THROW sees only the exception's type, so the inner handler checks the message first.
    EXPECT_THROW(
        {
            try {
                (void)readPhysicalPage(noNaxis2, "x");
            } catch (const ToolError& e) {
                EXPECT_NE(std::string(e.what()).find("no NAXIS2 card"), std::string::npos) << e.what();
                // Rethrown so that the outer macro still sees a ToolError; swallowed here, it
                // would count as no exception.
                throw;
            }
        },
        ToolError);
}

// ---- Grey levels ----------------------------------------------------------------------

TEST(PhysicalStretch, GreyLevelsAreLevelOfRounded) {
    // A fixed seed, so the same values are tried in each run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    // The last span is too narrow for bins (their scale overflows): every
    // value is searched.
    const Limits limits[] = {{-3.5, 1200.25}, {1000, 1000}, {-1e-9, 1e-9}, {5, 7}, {0, 4e-320}};
    for (const Limits& l : limits) {
        for (Transfer t : {Transfer::Linear, Transfer::Sqrt, Transfer::Log, Transfer::Asinh}) {
            SCOPED_TRACE(std::to_string(l.low) + ".." + std::to_string(l.high) + " transfer " +
                         std::to_string(static_cast<int>(t)));
            // Built once for an interval and transfer, then asked in two ways: levelOf, the quick
            // way through bins, and searched, which looks among the boundaries. Both must agree
            // with the formula for each value tried.
            const GreyLevels levels(l, t);
            // Adding 0.5 and cutting off the fraction rounds to the nearest level. On a linear
            // 5..7, the value 6 lies at 127.5 and becomes level 128.
            auto expected = [&](double v) { return static_cast<unsigned>(levelOf(v, l, t) + 0.5); };
            // An ASSERT leaves only the function it stands in, so a failure here ends this one
            // check and the loops below go on.
            auto check = [&](double v) {
                ASSERT_EQ(levels.levelOf(v), expected(v)) << v;
                ASSERT_EQ(levels.searched(v), expected(v)) << v;
            };
            // At and just below every boundary, where a level starts.
            for (double at : levels.least()) {
                // There is no finite value to try at an infinite boundary, and stepping down from
                // plus infinity would give the greatest double, which is checked on its own below.
                if (std::isinf(at)) continue;
                check(at);
                // The nearest double below a boundary must still belong to a lower level; a
                // boundary that is off by one step shows up here.
                check(std::nextafter(at, -kInf));
            }
            // Anywhere, and crowded near the interval's low end, where log
            // and sqrt put several levels in one bin.
            const double span = l.high > l.low ? l.high - l.low : 1.0;
            for (int i = 0; i < 20000; ++i) {
                // Reaches a tenth of the span beyond either end, so values outside the interval
                // are tried too: for 5..7 the draws run from 4.8 to 7.2. A constant interval uses
                // a span of 1 and so still gets varied values.
                check(l.low - 0.1 * span + 1.2 * span * u(rng));
                // The sixth power sends half of the draws into the lowest 1/64 of the span, as
                // 0.5^6 = 1/64.
                check(l.low + span * std::pow(u(rng), 6));
            }
            // NaN fails ordinary comparisons and cannot be turned into a bin index, so it needs a
            // defined result: the lowest level, the same as for minus infinity.
            EXPECT_EQ(levels.levelOf(kNaN), 0u);
            EXPECT_EQ(levels.levelOf(-kInf), 0u);
            EXPECT_EQ(levels.levelOf(std::numeric_limits<double>::max()),
                      expected(std::numeric_limits<double>::max()));
        }
    }
}

// Flattens a picture into its samples, row by row from the top, with the channels of a pixel side
// by side, so that it can be compared with a written list.
std::vector<std::uint16_t> samplesOf(const Image& image) {
    std::vector<std::uint16_t> out;
    for (int32_t y = 0; y < image.height; ++y) {
        // Bytes of a row divided by bytes of a sample, which counts the channels as well: three
        // 16-bit pixels with alpha take 12 bytes and give 6 samples.
        for (std::size_t i = 0; i < image.rowBytes() / static_cast<std::size_t>(image.bits / 8); ++i) {
            out.push_back(image.sample(image.row(y), i));
        }
    }
    return out;
}

TEST(PhysicalStretch, PicturesTurnTheRowsOverAndMarkBlanks) {
    // 3 x 2, file order: the file's first row (0, NaN, 10) is the bottom one.
    const std::vector<std::uint8_t> file =
        fitsFile(-32, {3, 2}, floatBits({0, NAN, 10, INFINITY, 5, -INFINITY}));
    const PhysicalPage page = readPhysicalPage(file, "page");
    const PhysicalPicture alpha = physicalPicture(page, 0, modeOf("minmax"), BlankForm::Alpha);
    // The infinities count as blanks and so cannot widen the interval, which stays 0 to 10.
    EXPECT_EQ(alpha.interval.values, 3u);
    EXPECT_EQ(alpha.interval.blanks, 3u);
    EXPECT_EQ(alpha.interval.limits.low, 0);
    EXPECT_EQ(alpha.interval.limits.high, 10);
    ASSERT_EQ(alpha.image.channels, 2);
    // Grey and alpha alternate, and the file's second row comes first: infinity gives 0, 0, then 5
    // gives 127.5 rounded to 128 with alpha 255. The least value 0 is also grey 0, and only its
    // alpha of 255 tells it from a blank.
    EXPECT_EQ(samplesOf(alpha.image),
              (std::vector<std::uint16_t>{0, 0, 128, 255, 0, 0, 0, 255, 0, 0, 255, 255}));
    const PhysicalPicture black = physicalPicture(page, 0, modeOf("minmax"), BlankForm::Black);
    ASSERT_EQ(black.image.channels, 1);
    // With no alpha, a blank and the least value both come out as 0 and can no longer be told
    // apart.
    EXPECT_EQ(samplesOf(black.image), (std::vector<std::uint16_t>{0, 128, 0, 0, 0, 255}));
    // Without a stretch: 16 bits over the least to the greatest value.
    const PhysicalPicture wide = physicalPicture(page, 0, StretchMode{}, BlankForm::Alpha);
    EXPECT_EQ(wide.image.bits, 16);
    // The same picture at 16 bits: 5 of 10 lies at 32767.5 and rounds to 32768, and full alpha is
    // 65535.
    EXPECT_EQ(samplesOf(wide.image),
              (std::vector<std::uint16_t>{0, 0, 32768, 65535, 0, 0, 0, 65535, 0, 0, 65535, 65535}));
    // A page without blanks has no alpha channel.
    const std::vector<std::uint8_t> full = fitsFile(-64, {2, 1}, {bitsOf(1.0), bitsOf(3.0)});
    const PhysicalPicture grey =
        physicalPicture(readPhysicalPage(full, "full"), 0, StretchMode{}, BlankForm::Alpha);
    // A double page could hold NaN, so the single channel follows from the blanks found and not
    // from the type.
    EXPECT_EQ(grey.image.channels, 1);
    EXPECT_EQ(samplesOf(grey.image), (std::vector<std::uint16_t>{0, 65535}));
}

// PhysicalRows draws, band by band, exactly the picture physicalPicture
// makes: every type, with and without a stretch and blanks, either row order.
TEST(PhysicalStretch, RowsDrawnInBandsAreThePicture) {
    // Twelve samples each, for pages three wide and four high. The 8-bit page has no blanks and so
    // is drawn without alpha, which covers the other row layout.
    const std::vector<std::pair<int, std::vector<std::int64_t>>> pages = {
        {-32, floatBits({0, NAN, 10, INFINITY, 5, -INFINITY, 2.5f, 7, 1, 9, 3, 4})},
        {16, {-5, 300, 7, -32768, 12, 9, 0, 1, 2, 3, 4, 5}},
        {8, {0, 255, 17, 99, 3, 1, 200, 128, 7, 7, 7, 8}},
    };
    for (const auto& [bitpix, stored] : pages) {
        for (const bool topDown : {false, true}) {
            Cards cards;
            if (bitpix == 16) cards.push_back({"BLANK", "-32768"});
            // This card makes the file's first row the top one, so the rows are not turned over as
            // they are without it.
            if (topDown) cards.push_back({"ROWORDER", "'TOP-DOWN'"});
            const std::vector<std::uint8_t> file = fitsFile(bitpix, {3, 4}, stored, cards);
            const PhysicalPage page = readPhysicalPage(file, "page");
            for (const StretchMode& mode : {modeOf("zscale"), modeOf("minmax,asinh"), StretchMode{}}) {
                SCOPED_TRACE(std::to_string(bitpix) + (topDown ? " top-down " : " ") +
                             std::to_string(mode.active()));
                const PhysicalPicture whole = physicalPicture(page, 0, mode, BlankForm::Alpha);
                const PhysicalRows rows(page, 0, mode, BlankForm::Alpha);
                // An ASSERT, because a wrong channel count or depth would make the buffers below
                // differ in size and the comparison meaningless.
                ASSERT_EQ(rows.channels(), whole.image.channels);
                ASSERT_EQ(rows.bits(), whole.image.bits);
                std::vector<std::uint8_t> drawn(rows.rowBytes() * 4);
                // The arguments are the first row and the number of rows, so this draws rows 1 to
                // 3 and the next call row 0. Drawing the top band last shows that a band does not
                // depend on those above it having been drawn.
                rows.draw(1, 3, drawn.data() + rows.rowBytes());
                rows.draw(0, 1, drawn.data());
                EXPECT_EQ(drawn, std::vector<std::uint8_t>(whole.image.data.data(),
                                                           whole.image.data.data() + drawn.size()));
                // Rows 3 and 4 are asked for, but the page ends at row 3; the request is refused
                // outright instead of being cut short.
                EXPECT_THROW(rows.draw(3, 2, drawn.data()), std::out_of_range);
            }
        }
    }
}

// Pages with nothing to spread: no values at all, or a single value. Both leave an interval
// without width, on which no stretch may divide by zero.
TEST(PhysicalStretch, AllBlankAndConstantPages) {
    const std::vector<std::uint8_t> nan = fitsFile(-32, {4, 3}, floatBits(std::vector<float>(12, NAN)));
    const std::vector<std::uint8_t> blank = fitsFile(16, {2, 2}, {-1, -1, -1, -1}, {{"BLANK", "-1"}});
    const std::vector<std::uint8_t> flat =
        fitsFile(-32, {3, 2}, floatBits({3.25f, 3.25f, NAN, 3.25f, 3.25f, 3.25f}));
    const std::vector<std::uint8_t> flat16 = fitsFile(16, {2, 2}, {9, 9, 9, 9}, {{"BSCALE", "0.5"}});
    for (const char* stretch : {"minmax", "percentile", "zscale", "zscale,log", "none"}) {
        SCOPED_TRACE(stretch);
        for (const auto* f : {&nan, &blank}) {
            const PhysicalPicture p =
                physicalPicture(readPhysicalPage(*f, "blank"), 0, modeOf(stretch), BlankForm::Alpha);
            EXPECT_EQ(p.interval.values, 0u);
            // An all-blank page keeps its alpha channel, and the zeros checked below cover both
            // channels, so the picture is fully transparent.
            EXPECT_EQ(p.image.channels, 2);
            for (std::uint16_t s : samplesOf(p.image)) EXPECT_EQ(s, 0);
        }
        for (const auto* f : {&flat, &flat16}) {
            const PhysicalPicture p =
                physicalPicture(readPhysicalPage(*f, "flat"), 0, modeOf(stretch), BlankForm::Black);
            // With equal limits the whole picture is 0, the value itself included; in the page
            // with a NaN, the blank is black as well.
            EXPECT_EQ(p.interval.limits.low, p.interval.limits.high);
            for (std::uint16_t s : samplesOf(p.image)) EXPECT_EQ(s, 0);
        }
    }
}

// ---- Intervals against the reference ----------------------------------------------------------

// A sky of float values about 1000, with NaN and infinities scattered,
// runs of one value (ties), and a few values far out.
std::vector<float> floatSky(std::size_t n, std::uint64_t seed, double tiedShare, float sigma = 30) {
    // The same seed and arguments give the same sky. Changing the order or number of draws below
    // changes the values that the tests see.
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> noise(1000, sigma);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<float> values(n);
    for (auto& v : values) {
        // One draw decides both the ties and the blanks, and later lines override earlier ones:
        // above 0.999 the value is NaN, above 0.9995 minus infinity, and above 0.9998 plus
        // infinity. About one value in a thousand is therefore blank, whatever the tied share.
        const double r = u(rng);
        v = r < tiedShare ? 1007.5f : noise(rng);
        if (r > 0.999) v = NAN;
        if (r > 0.9995) v = r > 0.9998 ? INFINITY : -INFINITY;
        // A separate draw sends about one value in ten thousand out to around 1e9, far from the
        // rest; a blank stays a blank when multiplied.
        if (u(rng) < 1e-4) v *= 1e6f;
    }
    return values;
}

// Compares the selected percentiles with those read from a full sort, on pages whose size and
// spread lead the selection down different paths.
TEST(PhysicalStretch, PercentilesAreExactOnEveryPath) {
    struct Case {
        const char* name;
        std::int32_t width, height;
        double tiedShare;
        float sigma;
        const char* scale;
    };
    // The small page is gathered whole; the larger ones are selected digit
    // by digit: the wide ones gather after the first digit, the narrow one
    // after the second, the tied one only once all 64 bits of its value
    // are known.
    const Case cases[] = {
        {"small", 300, 200, 0.0, 30, "1"},
        {"large", 1500, 1000, 0.0, 30, "1"},
        {"large, negative BSCALE", 1500, 1000, 0.0, 30, "-0.25"},
        {"large and narrow", 1200, 1000, 0.0, 0.5, "1"},
        {"large, mostly one value", 1300, 1000, 0.95, 30, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
        const std::vector<std::uint8_t> file =
            fitsFile(-32, {c.width, c.height}, floatBits(floatSky(n, 11, c.tiedShare, c.sigma)),
                     {{"BSCALE", c.scale}});
        const PhysicalPage page = readPhysicalPage(file, c.name);
        const std::vector<double> sorted = sortedValues(page);
        // The pairs include both extremes and two limits that lie close together: 50 and 50.001
        // percent of 1.5 million values are only about 15 places apart.
        for (auto [low, high] :
             {std::pair{0.5, 99.5}, {0.0, 100.0}, {5.0, 90.0}, {50.0, 50.001}, {97.5, 97.6}}) {
            StretchMode mode = modeOf("percentile");
            // Set on the mode directly, so the percentages reach the interval without passing
            // through the text parser.
            mode.clipLow = low;
            mode.clipHigh = high;
            const PhysicalInterval got = physicalInterval(page, 0, mode, c.tiedShare > 0 ? 3 : 0);
            EXPECT_EQ(got.values, sorted.size());
            EXPECT_EQ(got.blanks, n - sorted.size());
            // Compared without tolerance: selection has to arrive at the very values that sorting
            // puts in those places, not at near ones.
            EXPECT_EQ(got.limits.low, referencePercentile(sorted, low)) << low;
            EXPECT_EQ(got.limits.high, referencePercentile(sorted, high)) << high;
        }
        const PhysicalInterval range = physicalInterval(page, 0, modeOf("minmax"));
        EXPECT_EQ(range.limits.low, sorted.front());
        EXPECT_EQ(range.limits.high, sorted.back());
    }
}

TEST(PhysicalStretch, TablePathsAgreeWithTheGeneralOne) {
    // The same stored values as 16 bits (counted and drawn by table) and as
    // 32 bits (selected and drawn value by value), with the same scaling
    // and BLANK, give the same intervals and pictures.
    constexpr std::int32_t w = 700, h = 500;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(-2000, 900);
    std::vector<std::int64_t> stored(static_cast<std::size_t>(w) * h);
    // The clamp keeps the noise off -32768, so that number is free to mean blank.
    for (auto& s : stored) s = std::clamp<std::int64_t>(std::llround(noise(rng)), -32767, 32767);
    // Puts a blank at each 97th place, starting with the first pixel.
    for (std::size_t i = 0; i < stored.size(); i += 97) stored[i] = -32768;
    // The negative BSCALE reverses the order, so the least physical value comes from the greatest
    // stored one. If BLANK were ignored, -32768 would scale to 1000.54 and pull the upper limit
    // far out.
    const Cards cards{{"BSCALE", "-0.03"}, {"BZERO", "17.5"}, {"BLANK", "-32768"}};
    const std::vector<std::uint8_t> file16 = fitsFile(16, {w, h}, stored, cards);
    const std::vector<std::uint8_t> file32 = fitsFile(32, {w, h}, stored, cards);
    const PhysicalPage page16 = readPhysicalPage(file16, "16");
    const PhysicalPage page32 = readPhysicalPage(file32, "32");
    for (const char* stretch : {"minmax,sqrt", "percentile,log", "zscale", "zscale,asinh", "none"}) {
        SCOPED_TRACE(stretch);
        const PhysicalPicture a =
            physicalPicture(page16, 0, modeOf(stretch, ""), BlankForm::Alpha, nullptr, "", 1);
        // Seven threads here against one above, so the comparison also shows that the result does
        // not depend on how the work is divided.
        const PhysicalPicture b =
            physicalPicture(page32, 0, modeOf(stretch, ""), BlankForm::Alpha, nullptr, "", 7);
        EXPECT_EQ(a.interval.limits.low, b.interval.limits.low);
        EXPECT_EQ(a.interval.limits.high, b.interval.limits.high);
        EXPECT_EQ(a.interval.blanks, b.interval.blanks);
        EXPECT_EQ(a.image.channels, 2);
        // Compared as a plain truth value, so a mismatch reports false rather than printing some
        // 350000 pixels.
        EXPECT_TRUE(a.image.data == b.image.data);
    }
}

TEST(PhysicalStretch, ZScaleSamplesTheValuesThatAreNotBlank) {
    // The sample is every stride-th value of those that are not blank, in
    // file order, across the parts a pass is cut into.
    constexpr std::int32_t w = 1100, h = 900;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const std::vector<std::uint8_t> floats = fitsFile(-32, {w, h}, floatBits(floatSky(n, 5, 0.0)));
    std::vector<std::int64_t> stored(n);
    // Scatters values from 0 to 4999 in a fixed pattern, so neighbours differ and a sample taken
    // one place off is likely to change the limits.
    for (std::size_t i = 0; i < n; ++i) stored[i] = static_cast<std::int64_t>((i * 2654435761u) % 5000);
    const std::vector<std::uint8_t> plain16 = fitsFile(16, {w, h}, stored);
    // Done after plain16 is built, which keeps its values. In blank16 the zeros already in the
    // pattern become blank along with each 13th pixel, so the gaps are uneven and positions cannot
    // be found by arithmetic alone.
    for (std::size_t i = 0; i < n; i += 13) stored[i] = 0;
    const std::vector<std::uint8_t> blank16 = fitsFile(16, {w, h}, stored, {{"BLANK", "0"}});
    for (const auto* file : {&floats, &plain16, &blank16}) {
        const PhysicalPage page = readPhysicalPage(*file, "page");
        std::vector<double> values;
        for (std::uint64_t i = 0; i < page.planePixels(); ++i) {
            if (!isBlankValue(page.value(0, i))) values.push_back(page.value(0, i));
        }
        std::vector<double> sample;
        // The stride depends on the number of values that are not blank, so that count must be
        // known before the first sample can be chosen.
        const std::size_t stride = zscaleStride(values.size());
        // Stops at the sample limit even when the stride would reach further values.
        for (std::size_t i = 0; i < values.size() && sample.size() < kZScaleSamples; i += stride) {
            sample.push_back(values[i]);
        }
        const Limits want = zscaleLimits(sample);
        const PhysicalInterval got = physicalInterval(page, 0, modeOf("zscale"));
        EXPECT_EQ(got.values, values.size());
        EXPECT_EQ(got.limits.low, want.low);
        EXPECT_EQ(got.limits.high, want.high);
    }
}

TEST(PhysicalStretch, PicturesAreChargedToTheBudget) {
    const std::vector<std::uint8_t> file =
        fitsFile(-32, {64, 64}, floatBits(std::vector<float>(64 * 64, 1.0f)));
    const PhysicalPage page = readPhysicalPage(file, "page");
    MemoryBudget room(1 << 20);
    // One byte for each of the 4096 pixels: a stretched picture has 8 bits, and a float page
    // without blanks gets no alpha channel.
    EXPECT_EQ(
        physicalPicture(page, 0, modeOf("zscale"), BlankForm::Alpha, &room, "page").image.charge.bytes(),
        64u * 64u);
    // Far less than the 4096 bytes needed, so the picture must be refused with an error.
    MemoryBudget none(100);
    EXPECT_THROW((void)physicalPicture(page, 0, modeOf("zscale"), BlankForm::Alpha, &none, "page"),
                 ToolError);
}

}  // namespace
}  // namespace fitshost
