// The display stretch and the box filter as pure functions: parsing of the
// command line's forms, the degenerate intervals, and the area weights of
// the resampling. Their agreement with astropy on real pages is checked by
// stretch_vs_astropy.py.
#include "fitshost/view/Stretch.hpp"
#include "fitshost/view/Thumbnail.hpp"
#include "fitshost/view/View.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace fitshost {
namespace {

// A picture of any layout from its samples, interleaved, row by row.
Image picture(int32_t width, int32_t height, int channels, int bits, const std::vector<uint16_t>& values) {
    Image image;
    image.allocate(width, height, channels, bits, "the test page");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (bits == 16) {
            std::memcpy(image.data.data() + 2 * i, &values[i], 2);
        } else {
            image.data[i] = static_cast<uint8_t>(values[i]);
        }
    }
    return image;
}

Image grey(int32_t width, int32_t height, int bits, const std::vector<uint16_t>& values) {
    return picture(width, height, 1, bits, values);
}

Image resized(const Image& page, std::span<const float> levels, int bits, Size size, unsigned threads = 0) {
    Image out;
    out.allocate(size.width, size.height, page.channels, bits, "the test picture");
    boxResize(page, levels, out, threads);
    return out;
}

std::vector<uint16_t> samples(const Image& image) {
    std::vector<uint16_t> out;
    const auto perRow = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.channels);
    for (int32_t y = 0; y < image.height; ++y) {
        for (std::size_t i = 0; i < perRow; ++i) out.push_back(image.sample(image.row(y), i));
    }
    return out;
}

TEST(StretchOption, Forms) {
    struct Case {
        const char* text;
        bool ok;
        Interval interval;
        Transfer transfer;
    };
    const Case cases[] = {
        {"none", true, Interval::None, Transfer::Linear},
        {"zscale", true, Interval::ZScale, Transfer::Linear},
        {"minmax,sqrt", true, Interval::MinMax, Transfer::Sqrt},
        {"percentile,log", true, Interval::Percentile, Transfer::Log},
        {"asinh", true, Interval::MinMax, Transfer::Asinh},  // a transfer alone: minimum to maximum
        {"", false, {}, {}},
        {"bright", false, {}, {}},
        {"zscale,", false, {}, {}},
        {"sqrt,zscale", false, {}, {}},
        {"none,log", false, {}, {}},
        {"zscale,asinh,log", false, {}, {}},
        {"ZScale", false, {}, {}},
    };
    for (const auto& c : cases) {
        StretchMode mode;
        const std::string why = parseStretch(c.text, mode);
        EXPECT_EQ(why.empty(), c.ok) << "'" << c.text << "': " << why;
        if (c.ok && why.empty()) {
            EXPECT_EQ(mode.interval, c.interval) << c.text;
            EXPECT_EQ(mode.transfer, c.transfer) << c.text;
        }
    }
}

TEST(StretchOption, Clip) {
    struct Case {
        const char* text;
        bool ok;
        double low, high;
    };
    const Case cases[] = {
        {"0.5,99.5", true, 0.5, 99.5}, {"0,100", true, 0, 100}, {"5", false, 0, 0},
        {"9,2", false, 0, 0},          {"-1,50", false, 0, 0},  {"1,101", false, 0, 0},
        {"1,nan", false, 0, 0},        {"a,b", false, 0, 0},    {"1,2,3", false, 0, 0},
    };
    for (const auto& c : cases) {
        StretchMode mode;
        const std::string why = parseClip(c.text, mode);
        EXPECT_EQ(why.empty(), c.ok) << "'" << c.text << "': " << why;
        if (c.ok) {
            EXPECT_EQ(mode.clipLow, c.low);
            EXPECT_EQ(mode.clipHigh, c.high);
        }
    }
}

TEST(Stretch, TransferFunctionsRunFromBlackToWhite) {
    for (Transfer t : {Transfer::Linear, Transfer::Sqrt, Transfer::Log, Transfer::Asinh}) {
        EXPECT_DOUBLE_EQ(transfer(t, 0.0), 0.0);
        EXPECT_DOUBLE_EQ(transfer(t, 1.0), 1.0);
        double previous = 0;
        for (int i = 1; i <= 100; ++i) {
            const double y = transfer(t, i / 100.0);
            EXPECT_GT(y, previous) << static_cast<int>(t) << " at " << i;
            previous = y;
        }
    }
    // Clipped outside the interval.
    EXPECT_EQ(levelOf(-5, {0, 10}, Transfer::Sqrt), 0.0);
    EXPECT_EQ(levelOf(50, {0, 10}, Transfer::Log), 255.0);
}

TEST(Stretch, EmptyIntervalIsBlackWithBrighterValuesWhite) {
    const Limits flat{500, 500};
    EXPECT_EQ(levelOf(499, flat, Transfer::Linear), 0.0);
    EXPECT_EQ(levelOf(500, flat, Transfer::Asinh), 0.0);
    EXPECT_EQ(levelOf(501, flat, Transfer::Sqrt), 255.0);
}

TEST(Stretch, PercentilesInterpolateBetweenRanks) {
    const Image page = grey(5, 1, 16, {40, 10, 30, 20, 1000});
    const Histogram h = histogramOf(page);
    EXPECT_EQ(h.total, 5u);
    const Limits all = percentileLimits(h, 0, 100);
    EXPECT_EQ(all.low, 10);
    EXPECT_EQ(all.high, 1000);
    const Limits mid = percentileLimits(h, 25, 62.5);  // ranks 1 and 2.5
    EXPECT_DOUBLE_EQ(mid.low, 20);
    EXPECT_DOUBLE_EQ(mid.high, 35);
}

TEST(Stretch, HistogramCountsEveryPixelOfRowsOfAnyWidth) {
    std::vector<uint16_t> values;
    for (uint16_t i = 0; i < 7 * 3; ++i) values.push_back(static_cast<uint16_t>(i % 5 == 0 ? 65535 : i));
    for (int bits : {8, 16}) {
        std::vector<uint16_t> v = values;
        if (bits == 8) {
            for (auto& s : v) s = static_cast<uint16_t>(s & 0xFF);
        }
        const Histogram h = histogramOf(grey(7, 3, bits, v));
        uint64_t sum = 0;
        for (auto c : h.counts) sum += c;
        EXPECT_EQ(sum, 21u);
        EXPECT_EQ(h.counts[bits == 16 ? 65535 : 255], 5u);
    }
}

TEST(ZScale, SmallAndFlatSamples) {
    // Fewer than five values: no line is fitted; the interval is the range.
    std::vector<double> four{7, 3, 9, 1};
    const Limits small = zscaleLimits(four);
    EXPECT_EQ(small.low, 1);
    EXPECT_EQ(small.high, 9);
    std::vector<double> flat(500, 42);
    const Limits f = zscaleLimits(flat);
    EXPECT_EQ(f.low, 42);
    EXPECT_EQ(f.high, 42);
    // A ramp: the fitted slope divided by the contrast reaches past both
    // ends, so the interval is the range.
    std::vector<double> ramp;
    for (int i = 0; i < 1000; ++i) ramp.push_back(1000 - i);
    const Limits r = zscaleLimits(ramp);
    EXPECT_EQ(r.low, 1);
    EXPECT_EQ(r.high, 1000);
}

TEST(ZScale, LimitsAreAstropysOnASkyWithDeadPixelsAndStars) {
    // Sky values 970..1030, every 50th value a dead pixel (0..6) and every
    // tenth a star (2000..31999): the rejection keeps the sky, and neither
    // limit reaches the sample's ends, so both show where the fitted line
    // stands. An error of one slope there moves a grey level by about a
    // quarter, which the comparison of levels with astropy (within one)
    // cannot see; the limits can.
    std::vector<double> sample;
    for (int i = 0; i < 1000; ++i) {
        const int spread = i * 7919;
        sample.push_back(i % 50 == 0 ? i % 7 : i % 10 == 5 ? 2000 + spread % 30000 : 970 + spread % 61);
    }
    // astropy's limits for the same values, from
    //   /usr/bin/python3 -c "import numpy as np; from astropy.visualization import ZScaleInterval;
    //   s = [i % 7 if i % 50 == 0 else 2000 + i * 7919 % 30000 if i % 10 == 5 else 970 + i * 7919 % 61
    //   for i in range(1000)]; print(*map(repr, ZScaleInterval().get_limits(np.array(s, float))))"
    const Limits limits = zscaleLimits(sample);
    EXPECT_NEAR(limits.low, 864.6815939752275, 1e-6);
    EXPECT_NEAR(limits.high, 1140.1456253381748, 1e-6);
}

TEST(ZScale, SampleTakesEveryStrideValueInFileOrder) {
    // 4 x 3, top-down: the file's first row is the bottom row (10, 11, ...).
    const Image page = grey(4, 3, 8, {30, 31, 32, 33, 20, 21, 22, 23, 10, 11, 12, 13});
    EXPECT_EQ(zscaleSample(page, 100), (std::vector<double>{10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33}));
    EXPECT_EQ(zscaleSample(page, 4), (std::vector<double>{10, 13, 22, 31}));      // stride 3
    EXPECT_EQ(zscaleSample(page, 5), (std::vector<double>{10, 12, 20, 22, 30}));  // stride 2, cut at 5
}

TEST(Thumbnail, Sizes) {
    struct Case {
        int32_t w, h, n, ow, oh;
    };
    const Case cases[] = {{8192, 8192, 256, 256, 256}, {768, 512, 100, 100, 67}, {512, 768, 100, 67, 100},
                          {1, 1000, 10, 1, 10},        {1000, 1, 10, 10, 1},     {20, 10, 40, 40, 20}};
    for (const auto& c : cases) {
        const Size s = thumbnailSize(c.w, c.h, c.n);
        EXPECT_EQ(s.width, c.ow) << c.w << "x" << c.h << " to " << c.n;
        EXPECT_EQ(s.height, c.oh) << c.w << "x" << c.h << " to " << c.n;
    }
}

TEST(Thumbnail, EveryPixelCountsByTheAreaItCovers) {
    const auto id8 = identityLevels(8);
    // Exact halving: plain means.
    EXPECT_EQ(samples(resized(grey(4, 2, 8, {0, 10, 20, 40, 100, 110, 220, 240}), id8, 8, {2, 1})),
              (std::vector<uint16_t>{55, 130}));
    // Three to two: the middle pixel is shared, half to each side.
    EXPECT_EQ(samples(resized(grey(3, 1, 8, {0, 90, 180}), id8, 8, {2, 1})),
              (std::vector<uint16_t>{30, 150}));
    // Two to four: each pixel covers two.
    EXPECT_EQ(samples(resized(grey(2, 1, 8, {0, 100}), id8, 8, {4, 1})),
              (std::vector<uint16_t>{0, 0, 100, 100}));
    // Down the rows as across them.
    EXPECT_EQ(samples(resized(grey(1, 3, 8, {0, 90, 180}), id8, 8, {1, 2})),
              (std::vector<uint16_t>{30, 150}));
    // 16 bits: no clipping at 255, the top value kept.
    EXPECT_EQ(samples(resized(grey(2, 1, 16, {65535, 65535}), identityLevels(16), 16, {1, 1})),
              (std::vector<uint16_t>{65535}));
}

TEST(Thumbnail, LevelsAreAveragedNotValues) {
    // A table that makes 1 white and everything else black.
    std::vector<float> levels(256, 0.0f);
    levels[1] = 255.0f;
    EXPECT_EQ(samples(resized(grey(2, 1, 8, {1, 3}), levels, 8, {1, 1})), (std::vector<uint16_t>{128}));
}

TEST(Thumbnail, AlphaWeighsTheColoursAndTakesNoLevels) {
    // Levels of every layout's cases: the identity, a table that inverts
    // (which alpha must not go through), and 16 bits to 8.
    using Levels = float (*)(float);
    const Levels same = [](float v) { return v; };
    const Levels inverted = [](float v) { return 255.0f - v; };
    const Levels toEight = [](float v) { return v / 257.0f; };
    struct Case {
        const char* what;
        int channels, bits, outBits;
        Size in;
        std::vector<uint16_t> values;
        Size out;
        Levels level;
        std::vector<uint16_t> expected;
    };
    const Case cases[] = {
        // The edge pixel's grey is its opaque part's (120), not darkened
        // by the transparent pixel's 0 (40 unweighted); its alpha the mean.
        {"a transparent third", 2, 8, 8, {3, 1}, {60, 255, 120, 255, 0, 0}, {2, 1}, same, {80, 255, 120, 85}},
        {"partial alpha", 2, 8, 8, {2, 1}, {200, 255, 100, 85}, {1, 1}, same, {175, 170}},
        {"levels on grey only", 2, 8, 8, {2, 1}, {55, 255, 155, 255}, {1, 1}, inverted, {150, 255}},
        {"all transparent", 2, 16, 16, {3, 2}, std::vector<uint16_t>(12, 0), {2, 1}, same, {0, 0, 0, 0}},
        // A mean alpha of 0.25 is transparent: black, whatever showed.
        {"alpha rounding to 0", 2, 8, 8, {4, 1}, {200, 1, 0, 0, 0, 0, 0, 0}, {1, 1}, same, {0, 0}},
        {"colour",
         3,
         8,
         8,
         {4, 1},
         {10, 20, 30, 30, 60, 90, 100, 0, 255, 200, 50, 255},
         {2, 1},
         same,
         {20, 40, 60, 150, 25, 255}},
        // Two opaque pixels of four; the transparent ones' colours count
        // for nothing.
        {"colour and alpha",
         4,
         16,
         16,
         {2, 2},
         {1000, 2000, 3000, 65535, 9999, 9999, 9999, 0, 4000, 8000, 0, 65535, 0, 0, 0, 0},
         {1, 1},
         same,
         {2500, 5000, 1500, 32768}},
        // Levels 200 and 100 weighted by alphas 65535 and 13107; the mean
        // alpha 39321 scaled to 8 bits.
        {"16-bit alpha to 8", 2, 16, 8, {2, 1}, {51400, 65535, 25700, 13107}, {1, 1}, toEight, {183, 153}},
    };
    for (const auto& c : cases) {
        std::vector<float> levels = identityLevels(c.bits);
        for (auto& v : levels) v = c.level(v);
        const Image page = picture(c.in.width, c.in.height, c.channels, c.bits, c.values);
        const Image out = resized(page, levels, c.outBits, c.out);
        EXPECT_EQ(out.channels, c.channels) << c.what;
        EXPECT_EQ(samples(out), c.expected) << c.what;
    }
}

TEST(Thumbnail, RefusesLayoutsThatDiffer) {
    const Image page = picture(2, 1, 4, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    Image out;
    out.allocate(1, 1, 3, 8, "the test picture");
    EXPECT_THROW(boxResize(page, identityLevels(8), out), std::invalid_argument);
    out.allocate(1, 1, 4, 8, "the test picture");
    EXPECT_THROW(boxResize(grey(1, 1, 16, {0}), identityLevels(8), out), std::invalid_argument);
}

TEST(Thumbnail, ThreadsShareRowsWithoutChangingThem) {
    constexpr int32_t w = 1500, h = 1300;  // more than 2^20 pixels, an inexact ratio
    for (int channels : {1, 4}) {
        std::vector<uint16_t> values(static_cast<std::size_t>(w) * h * channels);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<uint16_t>((i * 2654435761u) >> 16);
        const Image page = picture(w, h, channels, 16, values);
        const auto levels = identityLevels(16);
        const Image one = resized(page, levels, 16, {97, 84}, 1);
        for (unsigned threads : {2u, 7u, 64u}) {
            EXPECT_EQ(resized(page, levels, 16, {97, 84}, threads).data, one.data)
                << channels << " channels, " << threads << " threads";
        }
    }
}

TEST(View, StretchGivesEightBitsAndNoStretchKeepsThePage) {
    const std::vector<uint16_t> values{1000, 2000, 3000, 5000};
    ViewOptions none;
    const Image kept = viewOf(grey(4, 1, 16, values), none);
    EXPECT_EQ(kept.bits, 16);
    EXPECT_EQ(samples(kept), values);
    ViewOptions minmax;
    ASSERT_EQ(parseStretch("minmax", minmax.stretch), "");
    const Image stretched = viewOf(grey(4, 1, 16, values), minmax);
    EXPECT_EQ(stretched.bits, 8);
    EXPECT_EQ(samples(stretched), (std::vector<uint16_t>{0, 64, 128, 255}));
    minmax.size = Size{2, 1};
    EXPECT_EQ(samples(viewOf(grey(4, 1, 16, values), minmax)), (std::vector<uint16_t>{32, 191}));
    // Charged to a budget that has room, refused by one that has not.
    MemoryBudget room(1 << 20);
    EXPECT_EQ(samples(viewOf(grey(4, 1, 16, values), minmax, &room, "page")),
              (std::vector<uint16_t>{32, 191}));
    MemoryBudget none0(1);
    EXPECT_THROW((void)viewOf(grey(4, 1, 16, values), minmax, &none0, "page"), ToolError);
}

TEST(View, ResizesEveryLayoutButStretchesOnlyGrey) {
    const std::vector<uint16_t> rgba{1000, 2000, 3000, 65535, 9999, 9999, 9999, 0};
    ViewOptions exact;
    exact.size = Size{1, 1};
    const Image view = viewOf(picture(2, 1, 4, 16, rgba), exact);
    EXPECT_EQ(view.channels, 4);
    EXPECT_EQ(view.bits, 16);
    EXPECT_EQ(samples(view), (std::vector<uint16_t>{1000, 2000, 3000, 32768}));
    ViewOptions zscale;
    ASSERT_EQ(parseStretch("zscale", zscale.stretch), "");
    EXPECT_THROW((void)viewOf(picture(2, 1, 2, 16, {1, 65535, 2, 65535}), zscale), std::invalid_argument);
    zscale.longerSide = 1;
    EXPECT_THROW((void)viewOf(picture(1, 1, 3, 8, {1, 2, 3}), zscale), std::invalid_argument);
}

}  // namespace
}  // namespace fitshost
