// The demosaic against known colour pictures: each is mosaicked as a
// camera would record it (every pattern, offset and row order a FITS
// header can describe), handed over as the host shows it, demosaiced and
// compared with the original. Bilinear interpolation, computed here, is the
// reference the method must beat on edges. Also: the patterns a header's
// keywords give, borders and the smallest pictures, the integer paths
// against the floating-point one, blanks, and threads.
#include "fitshost/view/Demosaic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace fitshost {
namespace {

constexpr std::array<BayerPattern, 4> kAllPatterns{BayerPattern::Rggb, BayerPattern::Bggr, BayerPattern::Grbg,
                                                   BayerPattern::Gbrg};

// A colour picture, top-down, values in 0..1.
struct Truth {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<double> rgb;
    std::string name;

    double at(int32_t x, int32_t y, int c) const {
        return rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                    static_cast<std::size_t>(x)) *
                       3 +
                   static_cast<std::size_t>(c)];
    }
};

template <class F>
Truth makeTruth(const std::string& name, int32_t width, int32_t height, F colour) {
    Truth t{width, height, std::vector<double>(3 * static_cast<std::size_t>(width) * height), name};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const std::array<double, 3> v = colour(x, y);
            for (int c = 0; c < 3; ++c) t.rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] = v[c];
        }
    }
    return t;
}

// Gentle gradients and a slow wave, different in each colour.
Truth smooth(int32_t w, int32_t h) {
    return makeTruth("smooth", w, h, [&](int32_t x, int32_t y) {
        const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
        return std::array<double, 3>{0.15 + 0.6 * u + 0.1 * v,
                                     0.5 + 0.3 * std::sin(6.2832 * u) * std::cos(3.1416 * v),
                                     0.8 - 0.5 * v + 0.05 * u};
    });
}

// A straight, slanted, hard edge between two colours, as a star's limb or
// a building's against the sky: the colours differ in brightness, as they
// do at the edges of real scenes. Pixels are near it within 2 pixels.
double edgeDistance(int32_t x, int32_t y, int32_t w, int32_t h) {
    // The line through (w / 2, h / 2) at about 20 degrees from vertical.
    const double nx = 0.94, ny = -0.342;
    return (x - w / 2.0) * nx + (y - h / 2.0) * ny;
}

Truth edge(int32_t w, int32_t h) {
    return makeTruth("edge", w, h, [&](int32_t x, int32_t y) {
        return edgeDistance(x, y, w, h) < 0 ? std::array<double, 3>{0.10, 0.14, 0.22}
                                            : std::array<double, 3>{0.85, 0.70, 0.55};
    });
}

// A grey zone plate: rings whose frequency rises from the centre to a
// quarter of a cycle a pixel at the corners, where red and blue (one pixel
// in four) are sampled at their limit.
Truth zonePlate(int32_t w, int32_t h) {
    const double cx = w / 2.0, cy = h / 2.0;
    const double corner = std::hypot(cx, cy);
    const double k = 0.25 * 3.14159265 / corner;
    return makeTruth("zone plate", w, h, [&](int32_t x, int32_t y) {
        const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        const double v = 0.5 + 0.4 * std::cos(k * r2);
        return std::array<double, 3>{v, v, v};
    });
}

template <class T>
T toSample(double v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        return static_cast<T>(std::lround(v * std::numeric_limits<T>::max()));
    }
}

template <class T>
double fromSample(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else {
        return static_cast<double>(v) / std::numeric_limits<T>::max();
    }
}

// The mosaic a camera records of `truth`, in the file's order of rows, as
// `layout` describes it: stored row y is picture row y (top-down) or
// height - 1 - y (bottom-up), and stored pixel (x, y) saw the colour of the
// pattern's cell at (x + xOffset, y + yOffset).
template <class T>
std::vector<T> recordFile(const Truth& truth, const MosaicLayout& layout) {
    std::vector<T> file(static_cast<std::size_t>(truth.width) * truth.height);
    for (int32_t y = 0; y < truth.height; ++y) {
        const int32_t shown = layout.rowOrder == RowOrder::TopDown ? y : truth.height - 1 - y;
        for (int32_t x = 0; x < truth.width; ++x) {
            const int colour = bayerColour(layout.pattern, x + layout.xOffset, y + layout.yOffset);
            file[static_cast<std::size_t>(y) * truth.width + x] = toSample<T>(truth.at(x, shown, colour));
        }
    }
    return file;
}

// The stored rows as the host shows them, top-down.
template <class T>
std::vector<T> shownRows(const std::vector<T>& file, int32_t width, int32_t height, RowOrder order) {
    if (order == RowOrder::TopDown) return file;
    std::vector<T> shown(file.size());
    for (int32_t y = 0; y < height; ++y) {
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(y) * width, width,
                    shown.begin() + static_cast<std::ptrdiff_t>(height - 1 - y) * width);
    }
    return shown;
}

template <class T>
std::vector<T> demosaicOf(const std::vector<T>& mosaic, int32_t width, int32_t height, BayerPattern pattern,
                          unsigned threads = 0) {
    std::vector<T> rgb(3 * mosaic.size());
    demosaic(mosaic.data(), static_cast<std::size_t>(width), width, height, pattern, rgb.data(),
             3 * static_cast<std::size_t>(width), threads);
    return rgb;
}

// Bilinear interpolation, the reference: a missing colour is the mean of
// the pixel's neighbours of that colour among the eight around it. Interior
// pixels only (the others are left 0).
template <class T>
std::vector<double> bilinearOf(const std::vector<T>& mosaic, int32_t width, int32_t height,
                               BayerPattern pattern) {
    std::vector<double> rgb(3 * mosaic.size(), 0.0);
    for (int32_t y = 1; y + 1 < height; ++y) {
        for (int32_t x = 1; x + 1 < width; ++x) {
            double sum[3] = {0, 0, 0};
            int count[3] = {0, 0, 0};
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int c = bayerColour(pattern, x + dx, y + dy);
                    sum[c] += fromSample(mosaic[static_cast<std::size_t>(y + dy) * width + x + dx]);
                    ++count[c];
                }
            }
            const int own = bayerColour(pattern, x, y);
            for (int c = 0; c < 3; ++c) {
                rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    c == own ? fromSample(mosaic[static_cast<std::size_t>(y) * width + x])
                             : sum[c] / count[c];
            }
        }
    }
    return rgb;
}

// Root-mean-square error over the pixels `take` admits, in 0..1 units.
template <class Get, class Take>
double rmsError(const Truth& truth, Get result, Take take) {
    double sum = 0;
    std::size_t n = 0;
    for (int32_t y = 0; y < truth.height; ++y) {
        for (int32_t x = 0; x < truth.width; ++x) {
            if (!take(x, y)) continue;
            for (int c = 0; c < 3; ++c) {
                const double e = result(x, y, c) - truth.at(x, y, c);
                sum += e * e;
                ++n;
            }
        }
    }
    return std::sqrt(sum / static_cast<double>(n));
}

double psnr(double rms) { return 20 * std::log10(1 / rms); }

std::string layoutName(const MosaicLayout& layout) {
    return std::string(bayerPatternName(layout.pattern)) + " offset " + std::to_string(layout.xOffset) + "," +
           std::to_string(layout.yOffset) +
           (layout.rowOrder == RowOrder::TopDown ? " top-down" : " bottom-up");
}

std::vector<MosaicLayout> everyLayout() {
    std::vector<MosaicLayout> layouts;
    for (BayerPattern p : kAllPatterns) {
        for (int64_t xo : {0, 1}) {
            for (int64_t yo : {0, 1}) {
                for (RowOrder order : {RowOrder::TopDown, RowOrder::BottomUp})
                    layouts.push_back({p, xo, yo, order});
            }
        }
    }
    return layouts;
}

// ---- What a header says -----------------------------------------------------------

TEST(BayerPattern, TheShownPatternOfEveryDescription) {
    struct Case {
        BayerPattern stored;
        int64_t xOffset, yOffset;
        RowOrder order;
        int32_t height;
        BayerPattern shown;
    };
    using P = BayerPattern;
    const Case cases[] = {
        // Top-down: the stored pattern, moved by the offsets.
        {P::Rggb, 0, 0, RowOrder::TopDown, 80, P::Rggb},
        {P::Rggb, 1, 0, RowOrder::TopDown, 80, P::Grbg},
        {P::Rggb, 0, 1, RowOrder::TopDown, 80, P::Gbrg},
        {P::Rggb, 1, 1, RowOrder::TopDown, 81, P::Bggr},
        {P::Gbrg, 1, 0, RowOrder::TopDown, 80, P::Bggr},
        // Only the parity of an offset counts, whatever its sign.
        {P::Rggb, -1, 0, RowOrder::TopDown, 80, P::Grbg},
        {P::Rggb, 0, -3, RowOrder::TopDown, 80, P::Gbrg},
        {P::Rggb, 4, 6, RowOrder::TopDown, 80, P::Rggb},
        // Bottom-up: the shown top row is the stored row height - 1.
        {P::Rggb, 0, 0, RowOrder::BottomUp, 80, P::Gbrg},
        {P::Rggb, 0, 0, RowOrder::BottomUp, 81, P::Rggb},
        {P::Grbg, 0, 0, RowOrder::BottomUp, 2, P::Bggr},
        {P::Bggr, 1, 0, RowOrder::BottomUp, 1, P::Gbrg},
        {P::Rggb, 0, 1, RowOrder::BottomUp, 80, P::Rggb},
        {P::Rggb, 1, 1, RowOrder::BottomUp, 81, P::Bggr},
    };
    for (const Case& c : cases) {
        const MosaicLayout layout{c.stored, c.xOffset, c.yOffset, c.order};
        EXPECT_EQ(bayerPatternName(shownPattern(layout, c.height)), std::string(bayerPatternName(c.shown)))
            << layoutName(layout) << ", " << c.height << " rows";
    }
}

HeaderCards cardsOf(const std::vector<std::string>& lines) {
    HeaderCards cards;
    for (const std::string& line : lines) {
        fitsfilter::Card card;
        std::memset(card.bytes, ' ', sizeof card.bytes);
        std::memcpy(card.bytes, line.data(), std::min(line.size(), sizeof card.bytes));
        cards.add(card);
    }
    return cards;
}

TEST(BayerPattern, LayoutsFromHeaderCards) {
    struct Case {
        std::vector<std::string> cards;
        bool mosaic;
        MosaicLayout layout;
    };
    using P = BayerPattern;
    const Case cases[] = {
        {{"BAYERPAT= 'RGGB    '", "XBAYROFF=                    1", "YBAYROFF=                    0",
          "ROWORDER= 'TOP-DOWN'"},
         true,
         {P::Rggb, 1, 0, RowOrder::TopDown}},
        {{"BAYERPAT= 'gbrg'", "ROWORDER= 'BOTTOM-UP'"}, true, {P::Gbrg, 0, 0, RowOrder::BottomUp}},
        {{"BAYERPAT= 'BGGR'           / Bayer color pattern", "YBAYROFF= -1"},
         true,
         {P::Bggr, 0, -1, RowOrder::BottomUp}},
        {{"BAYERPAT= 'GRBG'", "ROWORDER= 'SIDEWAYS'"}, true, {P::Grbg, 0, 0, RowOrder::BottomUp}},
        {{"XBAYROFF= 1", "ROWORDER= 'TOP-DOWN'"}, false, {}},
        {{"BAYERPAT= 'CYGM'"}, false, {}},
        {{"BAYERPAT= 'RG GB'"}, false, {}},
        {{"BAYERPAT= T"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cards[0]);
        const std::optional<MosaicLayout> got = mosaicLayoutOf(cardsOf(c.cards));
        ASSERT_EQ(got.has_value(), c.mosaic);
        if (!got) continue;
        EXPECT_EQ(layoutName(*got), layoutName(c.layout));
    }
}

// ---- Accuracy ---------------------------------------------------------------------

// Every picture recorded in every layout, demosaiced as the host shows it:
// close to the original on the interior (2 pixels in from the borders), as
// PSNR over the three colours with 1 as the peak, and closer than bilinear
// interpolation where the picture has edges: within 2 pixels of the hard
// edge, an RMS error below 0.8 of bilinear's; over the zone plate, 6 dB
// better. (Measured: smooth 73 dB, where bilinear, which has no
// correction to get wrong, reaches 81; edge 34 dB, and 0.70 of bilinear's
// error at the edge; zone plate 32 dB against bilinear's 24.)
template <class T>
void checkEveryLayout(double minPsnrSmooth, double minPsnrEdge, double minPsnrZone) {
    for (const int32_t w : {96, 97}) {
        const int32_t h = w == 96 ? 80 : 81;  // even and odd sizes
        for (const MosaicLayout& layout : everyLayout()) {
            for (const Truth& truth : {smooth(w, h), edge(w, h), zonePlate(w, h)}) {
                SCOPED_TRACE(truth.name + ", " + std::to_string(w) + " x " + std::to_string(h) + ", " +
                             layoutName(layout));
                const std::vector<T> mosaic = shownRows(recordFile<T>(truth, layout), w, h, layout.rowOrder);
                const BayerPattern pattern = shownPattern(layout, h);
                const std::vector<T> rgb = demosaicOf(mosaic, w, h, pattern);
                const std::vector<double> bilinear = bilinearOf(mosaic, w, h, pattern);
                auto ours = [&](int32_t x, int32_t y, int c) {
                    return fromSample(rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c]);
                };
                auto theirs = [&](int32_t x, int32_t y, int c) {
                    return bilinear[(static_cast<std::size_t>(y) * w + x) * 3 + c];
                };
                auto interior = [&](int32_t x, int32_t y) {
                    return x >= 2 && y >= 2 && x < w - 2 && y < h - 2;
                };
                const double error = rmsError(truth, ours, interior);
                if (truth.name == "smooth") {
                    EXPECT_GT(psnr(error), minPsnrSmooth);
                } else if (truth.name == "edge") {
                    EXPECT_GT(psnr(error), minPsnrEdge);
                    auto nearEdge = [&](int32_t x, int32_t y) {
                        return interior(x, y) && std::abs(edgeDistance(x, y, w, h)) < 2;
                    };
                    const double ourEdge = rmsError(truth, ours, nearEdge);
                    const double theirEdge = rmsError(truth, theirs, nearEdge);
                    EXPECT_LT(ourEdge, 0.8 * theirEdge) << ourEdge << " against bilinear's " << theirEdge;
                } else {
                    EXPECT_GT(psnr(error), minPsnrZone);
                    const double theirError = rmsError(truth, theirs, interior);
                    EXPECT_GT(psnr(error), psnr(theirError) + 6)
                        << "bilinear " << psnr(theirError) << " dB, ours " << psnr(error) << " dB";
                }
            }
        }
    }
}

TEST(Demosaic, EveryLayoutOfEveryPictureComesBack16Bit) { checkEveryLayout<uint16_t>(65, 30, 28); }

TEST(Demosaic, EveryLayoutOfEveryPictureComesBackFloat) { checkEveryLayout<float>(65, 30, 28); }

// A camera's top-down frame, and the same frame turned the FITS way up by a
// program that flips the pattern's rows with it: the same picture.
TEST(Demosaic, TopDownAndBottomUpFilesOfOneFrameGiveOnePicture) {
    for (const int32_t h : {80, 81}) {
        SCOPED_TRACE(h);
        const int32_t w = 96;
        const Truth truth = edge(w, h);
        const MosaicLayout camera{BayerPattern::Rggb, 0, 0, RowOrder::TopDown};
        const std::vector<uint16_t> topDown = recordFile<uint16_t>(truth, camera);
        std::vector<uint16_t> bottomUp = shownRows(topDown, w, h, RowOrder::BottomUp);  // rows reversed
        const HeaderCards topDownCards = cardsOf({"BAYERPAT= 'RGGB'", "ROWORDER= 'TOP-DOWN'"});
        // Flipped rows: the first stored row is now the frame's last, which
        // starts with green and blue when the frame has an even number.
        const HeaderCards bottomUpCards = cardsOf({h % 2 == 0 ? "BAYERPAT= 'GBRG'" : "BAYERPAT= 'RGGB'"});

        const MosaicLayout a = *mosaicLayoutOf(topDownCards);
        const MosaicLayout b = *mosaicLayoutOf(bottomUpCards);
        const std::vector<uint16_t> shownA = shownRows(topDown, w, h, a.rowOrder);
        const std::vector<uint16_t> shownB = shownRows(bottomUp, w, h, b.rowOrder);
        ASSERT_EQ(shownA, shownB);
        EXPECT_EQ(demosaicOf(shownA, w, h, shownPattern(a, h)), demosaicOf(shownB, w, h, shownPattern(b, h)));
        EXPECT_EQ(shownPattern(a, h), shownPattern(b, h));
    }
}

// ---- Exactness, borders and the smallest pictures -----------------------------------

// A flat colour is flat to the corners, at every size down to 2 x 2 and at
// odd sizes, thanks to the mirrored borders; an affine ramp in each colour
// is reproduced exactly on the interior. A line of pixels is grey.
template <class T>
void checkFlatAndRamps() {
    const double flat[3] = {0.25, 0.5, 0.75};
    for (const BayerPattern pattern : kAllPatterns) {
        for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{
                 {2, 2}, {2, 3}, {3, 2}, {3, 3}, {5, 7}, {2, 9}, {9, 2}, {16, 11}}) {
            SCOPED_TRACE(std::string(bayerPatternName(pattern)) + " " + std::to_string(w) + " x " +
                         std::to_string(h));
            std::vector<T> mosaic(static_cast<std::size_t>(w) * h);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    mosaic[static_cast<std::size_t>(y) * w + x] =
                        toSample<T>(flat[bayerColour(pattern, x, y)]);
            const std::vector<T> rgb = demosaicOf(mosaic, w, h, pattern);
            for (std::size_t i = 0; i < rgb.size(); ++i) ASSERT_EQ(rgb[i], toSample<T>(flat[i % 3])) << i / 3;
        }
        // Integer ramps: every kernel gives 16 times the centre's value of
        // an affine function, exactly.
        const int32_t w = 21, h = 17;
        auto ramp = [](int32_t x, int32_t y, int c) { return 20 + (c + 1) * x + (3 - c) * 2 * y; };
        std::vector<T> mosaic(static_cast<std::size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                mosaic[static_cast<std::size_t>(y) * w + x] =
                    static_cast<T>(ramp(x, y, bayerColour(pattern, x, y)));
        const std::vector<T> rgb = demosaicOf(mosaic, w, h, pattern);
        for (int32_t y = 2; y < h - 2; ++y)
            for (int32_t x = 2; x < w - 2; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c],
                              static_cast<T>(ramp(x, y, c)))
                        << bayerPatternName(pattern) << " at " << x << "," << y << " channel " << c;
    }
    for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {1, 6}, {7, 1}}) {
        std::vector<T> mosaic(static_cast<std::size_t>(w) * h);
        for (std::size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = static_cast<T>(10 + 3 * i);
        const std::vector<T> rgb = demosaicOf(mosaic, w, h, BayerPattern::Grbg);
        for (std::size_t i = 0; i < rgb.size(); ++i) ASSERT_EQ(rgb[i], mosaic[i / 3]) << w << " x " << h;
    }
}

TEST(Demosaic, FlatColourToTheCornersRampsExactlyLinesGrey8Bit) { checkFlatAndRamps<uint8_t>(); }
TEST(Demosaic, FlatColourToTheCornersRampsExactlyLinesGrey16Bit) { checkFlatAndRamps<uint16_t>(); }
TEST(Demosaic, FlatColourToTheCornersRampsExactlyLinesGreyFloat) { checkFlatAndRamps<float>(); }

// The integer paths are the floating-point one rounded to the nearest value
// and clamped: a hard edge from black to full scale, where the correction
// overshoots both ways, shows any overflow or wrong rounding.
template <class T>
void checkAgainstFloat() {
    const int32_t w = 40, h = 31;
    const double full = std::numeric_limits<T>::max();
    for (const BayerPattern pattern : kAllPatterns) {
        SCOPED_TRACE(bayerPatternName(pattern));
        std::vector<T> mosaic(static_cast<std::size_t>(w) * h);
        std::vector<float> asFloat(mosaic.size());
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                const bool bright = edgeDistance(x, y, w, h) > 0 || (x % 7 == 3 && y % 5 == 1);
                mosaic[i] = static_cast<T>(bright ? full : (x * 37 + y * 11) % 9);
                asFloat[i] = static_cast<float>(mosaic[i]);
            }
        }
        const std::vector<T> integer = demosaicOf(mosaic, w, h, pattern);
        const std::vector<float> floating = demosaicOf(asFloat, w, h, pattern);
        bool clamped = false;
        for (std::size_t i = 0; i < integer.size(); ++i) {
            const double expected = std::clamp(std::floor(static_cast<double>(floating[i]) + 0.5), 0.0, full);
            clamped |= static_cast<double>(floating[i]) > full || floating[i] < 0;
            ASSERT_EQ(integer[i], static_cast<T>(expected)) << "sample " << i << ", float " << floating[i];
        }
        EXPECT_TRUE(clamped) << "the fixture does not overshoot";
    }
}

TEST(Demosaic, IntegerPathsAreTheFloatOneRoundedAndClamped8Bit) { checkAgainstFloat<uint8_t>(); }
TEST(Demosaic, IntegerPathsAreTheFloatOneRoundedAndClamped16Bit) { checkAgainstFloat<uint16_t>(); }

// ---- Blanks ------------------------------------------------------------------------

// Blank pixels stay blank. Pixels more than two away from every blank are
// exactly what they are without blanks; those nearer are still close to
// the picture (within its change over a pixel, up to 0.04), and a colour
// is blank there only where every sample of that colour among the pixel's
// eight neighbours is blank too: beside a blank on the border, whose
// mirror image is the only other sample, or in a checkerboard of blanks,
// which takes every green, or every red and blue, from a patch.
TEST(Demosaic, BlanksStayBlankAndDoNotSpread) {
    const int32_t w = 48, h = 40;
    const Truth truth = smooth(w, h);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> blanks;
        bool takesColours;  // whether some pixel that is not blank loses a colour
    };
    std::vector<Case> cases = {
        {"one pixel of each colour", {{10, 10}, {21, 10}, {10, 21}, {21, 21}}, false},
        {"corners", {{0, 0}, {47, 0}, {0, 39}, {47, 39}}, false},
        {"beside the border", {{1, 0}, {0, 20}, {46, 21}, {25, 1}}, true},
        {"a 3 x 3 block", {}, false},
        {"a column", {}, false},
        {"a checkerboard patch", {}, true},
    };
    for (int32_t y = 15; y < 18; ++y)
        for (int32_t x = 30; x < 33; ++x) cases[3].blanks.push_back({x, y});
    for (int32_t y = 0; y < h; ++y) cases[4].blanks.push_back({17, y});
    for (int32_t y = 25; y < 35; ++y)
        for (int32_t x = 25 + (y & 1); x < 35; x += 2) cases[5].blanks.push_back({x, y});

    for (const BayerPattern pattern : kAllPatterns) {
        const MosaicLayout layout{pattern, 0, 0, RowOrder::TopDown};
        const std::vector<float> clean = recordFile<float>(truth, layout);
        const std::vector<float> reference = demosaicOf(clean, w, h, pattern);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + bayerPatternName(pattern));
            std::vector<float> mosaic = clean;
            std::vector<int> distance(mosaic.size(), 1000);  // to the nearest blank, in the larger axis
            for (const auto& [bx, by] : c.blanks) {
                mosaic[static_cast<std::size_t>(by) * w + bx] = kNaN;
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        int& d = distance[static_cast<std::size_t>(y) * w + x];
                        d = std::min(d, std::max(std::abs(x - bx), std::abs(y - by)));
                    }
            }
            const std::vector<float> rgb = demosaicOf(mosaic, w, h, pattern);
            int blankColours = 0;  // colours made blank at pixels that are not
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    const std::size_t p = static_cast<std::size_t>(y) * w + x;
                    for (int ch = 0; ch < 3; ++ch) {
                        const float v = rgb[3 * p + ch];
                        if (distance[p] == 0) {
                            ASSERT_TRUE(std::isnan(v)) << x << "," << y;
                        } else if (distance[p] > 2) {
                            ASSERT_EQ(v, reference[3 * p + ch]) << x << "," << y;
                        } else if (!std::isnan(v)) {
                            // On the border the mirror's own error is larger.
                            if (x >= 2 && y >= 2 && x < w - 2 && y < h - 2) {
                                ASSERT_NEAR(v, truth.at(x, y, ch), 0.05)
                                    << x << "," << y << " channel " << ch;
                            }
                        } else {
                            for (int32_t dy = -1; dy <= 1; ++dy)
                                for (int32_t dx = -1; dx <= 1; ++dx) {
                                    const int32_t nx = x + dx, ny = y + dy;
                                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                                    if (bayerColour(pattern, nx, ny) != ch) continue;
                                    ASSERT_TRUE(std::isnan(mosaic[static_cast<std::size_t>(ny) * w + nx]))
                                        << "channel " << ch << " at " << x << "," << y << " is blank, but "
                                        << nx << "," << ny << " is not";
                                }
                            ++blankColours;
                        }
                    }
                }
            }
            EXPECT_EQ(blankColours > 0, c.takesColours);
        }
    }
}

// A valid pixel whose neighbours are all blank keeps its own colour; the
// colours nothing near it gives are blank.
TEST(Demosaic, APixelAmongBlanksKeepsOnlyItsOwnColour) {
    const int32_t w = 9, h = 9;
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (const BayerPattern pattern : kAllPatterns) {
        for (const auto& [x, y] : std::vector<std::pair<int32_t, int32_t>>{{4, 4}, {3, 4}, {0, 0}}) {
            std::vector<float> mosaic(static_cast<std::size_t>(w) * h, kNaN);
            mosaic[static_cast<std::size_t>(y) * w + x] = 0.5f;
            const std::vector<float> rgb = demosaicOf(mosaic, w, h, pattern);
            const int own = bayerColour(pattern, x, y);
            for (int c = 0; c < 3; ++c) {
                const float v = rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c];
                if (c == own) {
                    EXPECT_EQ(v, 0.5f);
                } else {
                    EXPECT_TRUE(std::isnan(v)) << bayerPatternName(pattern) << " channel " << c;
                }
            }
        }
    }
}

// ---- Threads and the picture form ----------------------------------------------------

// Rows are shared among threads in parts that each read the rows around
// them: no count of threads changes a sample. The Image form is the same
// demosaic on the bitmap's samples.
TEST(Demosaic, EveryThreadCountAndTheImageFormGiveTheSameSamples) {
    const int32_t w = 53, h = 203;
    const Truth truth = zonePlate(w, h);
    const MosaicLayout layout{BayerPattern::Gbrg, 0, 0, RowOrder::TopDown};
    const std::vector<uint16_t> mosaic = recordFile<uint16_t>(truth, layout);
    const std::vector<uint16_t> one = demosaicOf(mosaic, w, h, layout.pattern, 1);
    for (unsigned threads : {2u, 3u, 7u, 64u, 0u}) {
        EXPECT_EQ(demosaicOf(mosaic, w, h, layout.pattern, threads), one) << threads << " threads";
    }

    Image page;
    page.allocate(w, h, 1, 16, "the test page");
    std::memcpy(page.data.data(), mosaic.data(), 2 * mosaic.size());
    MemoryBudget budget(std::uint64_t{1} << 30);
    const Image colour = demosaicImage(page, layout.pattern, &budget, "the test page", 3);
    ASSERT_EQ(colour.channels, 3);
    ASSERT_EQ(colour.bits, 16);
    std::vector<uint16_t> samples(one.size());
    std::memcpy(samples.data(), colour.data.data(), 2 * samples.size());
    EXPECT_EQ(samples, one);

    Image grey8;
    grey8.allocate(w, h, 1, 8, "the test page");
    std::vector<uint8_t> mosaic8(mosaic.size());
    for (std::size_t i = 0; i < mosaic.size(); ++i)
        grey8.data[i] = mosaic8[i] = static_cast<uint8_t>(mosaic[i] >> 8);
    const Image colour8 = demosaicImage(grey8, layout.pattern, nullptr, "the test page");
    EXPECT_EQ(std::vector<uint8_t>(colour8.data.begin(), colour8.data.end()),
              demosaicOf(mosaic8, w, h, layout.pattern));

    EXPECT_THROW((void)demosaicImage(colour, layout.pattern, nullptr, "a colour page"),
                 std::invalid_argument);
}

}  // namespace
}  // namespace fitshost
