// Display stretches: how the values of a page become grey levels on a
// screen. A stretch is an interval (the values mapped onto black..white)
// followed by a transfer function over the interval's 0..1.
//
// The formulas are those of the usual astronomical display tools: the
// zscale interval is the IRAF algorithm (a sorted sample, a line fitted
// with iterative rejection, its slope divided by the contrast), and the
// transfer functions are
//
//   linear  y = x
//   sqrt    y = sqrt(x)
//   log     y = log(a x + 1) / log(a + 1),   a = 1000
//   asinh   y = asinh(x / a) / asinh(1 / a), a = 0.1
//
// with x the value's place in the interval, clipped to 0..1. Every
// function here is pure; the page is only read.
#pragma once

#include "fitshost/pictures/Image.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fitshost {

enum class Interval { None, MinMax, Percentile, ZScale };
enum class Transfer { Linear, Sqrt, Log, Asinh };

struct StretchMode {
    Interval interval = Interval::None;
    Transfer transfer = Transfer::Linear;
    // Percentile: the lower and upper percentiles of the page's values
    // that become black and white.
    double clipLow = 0.5;
    double clipHigh = 99.5;

    [[nodiscard]] bool active() const { return interval != Interval::None; }
};

// Parses the command line's form "INTERVAL[,TRANSFER]": an interval
// (none, minmax, percentile, zscale), a transfer function (linear, sqrt,
// log, asinh), or both separated by a comma. A transfer function alone
// stretches from the minimum to the maximum. Returns an explanation when
// the text is none of these.
[[nodiscard]] std::string parseStretch(std::string_view text, StretchMode& mode);

// Parses "LOW,HIGH", two percentiles with 0 <= LOW < HIGH <= 100.
[[nodiscard]] std::string parseClip(std::string_view text, StretchMode& mode);

// The values that become black and white. high == low is an empty
// interval: values up to it are black, values above it white.
struct Limits {
    double low = 0;
    double high = 0;
};

// Counts of every sample value of a grey page, indexed by the value
// (256 entries for 8-bit pages, 65536 for 16-bit ones).
struct Histogram {
    std::vector<uint64_t> counts;
    uint64_t total = 0;
};

[[nodiscard]] Histogram histogramOf(const Image& page);

// Where a percentile (0..100) falls among `count` sorted values: between
// the value of rank `below` (0-based) and the next, `fraction` of the way.
struct PercentilePlace {
    uint64_t below = 0;
    double fraction = 0;
    // The percentile's value, given the values of ranks below and below + 1.
    [[nodiscard]] double between(double a, double b) const { return a + fraction * (b - a); }
};
[[nodiscard]] PercentilePlace percentilePlace(uint64_t count, double percent);

// The values at the lower and upper percentile (0..100), interpolated
// linearly between neighbouring ranks as the usual numerical tools do;
// percentiles 0 and 100 are the minimum and the maximum.
[[nodiscard]] Limits percentileLimits(const Histogram& histogram, double lower, double upper);

// The zscale sample of a page: every stride-th value in file order (the
// file's first row first, each row left to right), with the stride that
// leaves at most `count` values.
inline constexpr std::size_t kZScaleSamples = 1000;
// The stride of the zscale sample of `values` values.
[[nodiscard]] std::size_t zscaleStride(std::size_t values, std::size_t count = kZScaleSamples);
[[nodiscard]] std::vector<double> zscaleSample(const Image& page, std::size_t count = kZScaleSamples);

// The zscale interval of a sample (sorted in place): contrast 0.25,
// rejection at 2.5 sigma for at most 5 rounds, each rejected value taking
// its neighbours (1% of the sample) with it, and the sample's minimum and
// maximum when more than half of it is rejected.
[[nodiscard]] Limits zscaleLimits(std::vector<double>& sample, double contrast = 0.25);

// The interval of `mode` for a page.
[[nodiscard]] Limits limitsOf(const Image& page, const StretchMode& mode);

// The transfer function of a place x in 0..1.
[[nodiscard]] double transfer(Transfer t, double x);

// The grey level, 0..255 before rounding, of a value.
[[nodiscard]] double levelOf(double value, const Limits& limits, Transfer t);

// The grey level of every sample value of a page of `bits` (8 or 16)
// per sample: the table is indexed by the value, so that any transfer
// function costs one load per sample.
[[nodiscard]] std::vector<float> levelTable(const Limits& limits, Transfer t, int bits);

// One row of `count` samples of `bits` (8, or 16 in native byte order)
// through a level table, rounded to the nearest grey level.
void stretchRow(std::span<const float> levels, int bits, const uint8_t* in, uint8_t* out, std::size_t count);

// The page through the stretch into `out`, an 8-bit grey picture of the
// page's size allocated by the caller.
void stretchPage(const Image& page, std::span<const float> levels, Image& out);

}  // namespace fitshost
