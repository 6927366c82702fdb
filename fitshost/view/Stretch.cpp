/*
 * Turns delivered samples into 8-bit display levels. Command-line text is parsed into a
 * StretchMode, limitsOf derives the black and white values from a page, either through a full
 * histogram or through a sparse sorted sample, and levelTable evaluates the curve once per
 * possible sample value. stretchRow and stretchPage then only look levels up, so the table has to
 * be built for the page's own bit depth. The functions share no mutable state; the constants below
 * fix the curves and the zscale rejection.
 */
#include "fitshost/view/Stretch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <cstring>

namespace fitshost {
namespace {

constexpr double kLogA = 1000.0;
constexpr double kAsinhA = 0.1;

// zscale's rejection: sigma multiple, rounds, the least part of the sample
// that must survive, and the least number of values.
constexpr double kRejectSigma = 2.5;
constexpr int kRejectRounds = 5;
// Multiplied by the sample size, this gives the least number of survivors: 500 of 1,000 values.
// Below 10 values kMinGood is the larger bound.
constexpr double kMaxRejected = 0.5;
constexpr std::size_t kMinGood = 5;

struct Name {
    std::string_view text;
    Interval interval;
};
constexpr std::array<Name, 4> kIntervals{{{"none", Interval::None},
                                          {"minmax", Interval::MinMax},
                                          {"percentile", Interval::Percentile},
                                          {"zscale", Interval::ZScale}}};

struct TransferName {
    std::string_view text;
    Transfer transfer;
};
constexpr std::array<TransferName, 4> kTransfers{{{"linear", Transfer::Linear},
                                                  {"sqrt", Transfer::Sqrt},
                                                  {"log", Transfer::Log},
                                                  {"asinh", Transfer::Asinh}}};

// Accepts the text only if it is one finite number from end to end. std::from_chars skips no
// leading space and takes no plus sign, the pointer test refuses trailing text, and isfinite
// refuses "inf" and "nan", which from_chars would parse.
bool parseNumber(std::string_view text, double& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && std::isfinite(value);
}

uint16_t sampleAt(const Image& page, const uint8_t* row, std::size_t x) { return page.sample(row, x); }

// Least-squares line through (i, y[i]) for the i where good[i]; returns
// the slope. x is centred on the mean of the good indices, which keeps the
// sums exact enough for 1,000 values of 16 bits.
double fittedSlope(const std::vector<double>& y, const std::vector<char>& good) {
    double n = 0, sx = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (good[i] != 0) {
            n += 1;
            sx += static_cast<double>(i);
        }
    }
    // Needs at least one good value; zscaleLimits calls this with five or more.
    const double mx = sx / n;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (good[i] != 0) {
            const double dx = static_cast<double>(i) - mx;
            sxx += dx * dx;
            // y needs no centring, because the dx of the good indices sum to zero and a constant
            // added to y cancels out.
            sxy += dx * y[i];
        }
    }
    return sxx > 0 ? sxy / sxx : 0.0;
}

// The least-squares line passes through the mean point of the good values, so its height at index
// 0 is mean(y) - slope * mean(i). Like fittedSlope, it needs at least one good value.
double interceptFor(const std::vector<double>& y, const std::vector<char>& good, double slope) {
    double n = 0, sx = 0, sy = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (good[i] != 0) {
            n += 1;
            sx += static_cast<double>(i);
            sy += y[i];
        }
    }
    return (sy - slope * sx) / n;
}

}  // namespace

// Returns an empty string on success and a message for the user otherwise. `mode` is written only
// at the very end, so a refused text leaves it as it was.
std::string parseStretch(std::string_view text, StretchMode& mode) {
    const auto comma = text.find(',');
    const std::string_view first = text.substr(0, comma);
    const std::string_view second =
        comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::string usage =
        "--stretch takes INTERVAL[,TRANSFER]: an interval (none, minmax, percentile, zscale), "
        "a transfer function (linear, sqrt, log, asinh), or both, e.g. zscale,asinh; got '" +
        std::string(text) + "'";
    // Names are matched exactly, in lower case and without surrounding spaces.
    auto interval = [](std::string_view t) -> std::optional<Interval> {
        for (const auto& n : kIntervals) {
            if (n.text == t) return n.interval;
        }
        return std::nullopt;
    };
    auto transferOf = [](std::string_view t) -> std::optional<Transfer> {
        for (const auto& n : kTransfers) {
            if (n.text == t) return n.transfer;
        }
        return std::nullopt;
    };
    // Starting from a copy keeps the percentiles an earlier parseClip stored, so the two parsers
    // can run in either order. The transfer function is reset, so "zscale" alone means linear
    // whatever was set before.
    StretchMode parsed = mode;
    parsed.transfer = Transfer::Linear;
    if (comma == std::string_view::npos) {
        if (auto i = interval(first)) {
            parsed.interval = *i;
        } else if (auto t = transferOf(first)) {
            // A transfer function alone implies an interval: "asinh" means "minmax,asinh".
            parsed.interval = Interval::MinMax;
            parsed.transfer = *t;
        } else {
            return usage;
        }
    } else {
        auto i = interval(first);
        auto t = transferOf(second);
        if (!i || !t) return usage;
        // Reached only when both names are known, so "none,log" gets this message and "none,foo"
        // the general usage.
        if (*i == Interval::None) return "--stretch none takes no transfer function";
        parsed.interval = *i;
        parsed.transfer = *t;
    }
    mode = parsed;
    return {};
}

std::string parseClip(std::string_view text, StretchMode& mode) {
    const auto comma = text.find(',');
    double low = 0, high = 0;
    // Only the first comma splits the text. In "1,2,3" the second part is "2,3", which parseNumber
    // refuses for its trailing text.
    if (comma == std::string_view::npos || !parseNumber(text.substr(0, comma), low) ||
        !parseNumber(text.substr(comma + 1), high)) {
        return "--clip takes LOW,HIGH, two percentiles such as 0.5,99.5; got '" + std::string(text) + "'";
    }
    if (!(low >= 0 && low < high && high <= 100)) {
        return "--clip LOW,HIGH needs 0 <= LOW < HIGH <= 100; got '" + std::string(text) + "'";
    }
    mode.clipLow = low;
    mode.clipHigh = high;
    return {};
}

// Counts how often each sample value occurs, with one counter per value the depth can hold.
Histogram histogramOf(const Image& page) {
    Histogram h;
    h.counts.assign(page.bits == 16 ? 65536 : 256, 0);
    const auto width = static_cast<std::size_t>(page.width);
    // Four partial tables, so that runs of one value do not wait on the
    // same counter.
    std::vector<uint32_t> parts(4 * h.counts.size(), 0);
    const std::size_t size = h.counts.size();
    auto flush = [&] {
        for (std::size_t v = 0; v < size; ++v) {
            // Widening the first operand makes the whole sum 64-bit; four 32-bit counters added as
            // they are could wrap.
            h.counts[v] += uint64_t{parts[v]} + parts[size + v] + parts[2 * size + v] + parts[3 * size + v];
        }
        std::fill(parts.begin(), parts.end(), 0u);
    };
    // Each partial counter sees at most a quarter of the rows since the last
    // flush; flushing every 2^30 / width rows keeps them below 2^32.
    const std::size_t rowsPerFlush =
        std::max<std::size_t>(1, (std::size_t{1} << 30) / std::max<std::size_t>(1, width));
    // For a width of 4,096 the flush comes every 262,144 rows, that is after 2^30 pixels, so even
    // a page of one single value cannot overflow a counter.
    std::size_t sinceFlush = 0;
    for (int32_t y = 0; y < page.height; ++y) {
        const uint8_t* row = page.row(y);
        std::size_t x = 0;
        if (page.bits == 16) {
            for (; x + 4 <= width; x += 4) {
                uint16_t v[4];
                // memcpy reads four samples without assuming that the row is aligned for 16-bit
                // access.
                std::memcpy(v, row + 2 * x, sizeof v);
                ++parts[v[0]];
                ++parts[size + v[1]];
                ++parts[2 * size + v[2]];
                ++parts[3 * size + v[3]];
            }
        } else {
            for (; x + 4 <= width; x += 4) {
                ++parts[row[x]];
                ++parts[size + row[x + 1]];
                ++parts[2 * size + row[x + 2]];
                ++parts[3 * size + row[x + 3]];
            }
        }
        // The last 0 to 3 pixels of a row go into the first table; the flush adds all four, so the
        // choice of table does not matter.
        for (; x < width; ++x) ++parts[sampleAt(page, row, x)];
        if (++sinceFlush == rowsPerFlush) {
            flush();
            sinceFlush = 0;
        }
    }
    // Adds the rows counted since the last periodic flush; without it a page shorter than
    // rowsPerFlush would have an empty histogram.
    flush();
    h.total = static_cast<uint64_t>(width) * static_cast<uint64_t>(std::max(page.height, 0));
    return h;
}

Limits percentileLimits(const Histogram& histogram, double lower, double upper) {
    if (histogram.total == 0) return {};
    // The value of rank k (0-based) in the sorted page.
    auto valueOfRank = [&](uint64_t k) {
        uint64_t seen = 0;
        for (std::size_t v = 0; v < histogram.counts.size(); ++v) {
            seen += histogram.counts[v];
            // The test is strict because ranks start at 0: with counts {2, 0, 3}, ranks 0 and 1
            // give value 0 and rank 2 gives value 2, skipping the empty counter.
            if (seen > k) return static_cast<double>(v);
        }
        return static_cast<double>(histogram.counts.size() - 1);
    };
    auto at = [&](double percent) {
        const PercentilePlace place = percentilePlace(histogram.total, percent);
        const double a = valueOfRank(place.below);
        // The greatest rank has no neighbour above to interpolate with; this is the case for
        // percent 100 and for a page of one pixel.
        if (place.below + 1 >= histogram.total) return a;
        return place.between(a, valueOfRank(place.below + 1));
    };
    return {at(lower), at(upper)};
}

PercentilePlace percentilePlace(uint64_t count, double percent) {
    // count - 1 is unsigned and would wrap to a huge rank for an empty set.
    if (count == 0) return {};
    // Rank 0 is percent 0 and rank count - 1 is percent 100. With 5 values, 30 percent falls at
    // 0.3 * 4 = 1.2: rank 1, and a fifth of the way to rank 2.
    const double place = percent / 100.0 * static_cast<double>(count - 1);
    const double below = std::floor(place);
    return {static_cast<uint64_t>(below), place - below};
}

// The quotient is truncated: 1,000,000 values for a sample of 300 give a stride of 3,333. When
// there are fewer values than asked for, the stride is 1, since 0 would keep the sampling loop in
// place.
std::size_t zscaleStride(std::size_t values, std::size_t count) {
    if (count == 0) return 1;
    return std::max<std::size_t>(
        1, static_cast<std::size_t>(static_cast<double>(values) / static_cast<double>(count)));
}

std::vector<double> zscaleSample(const Image& page, std::size_t count) {
    const auto width = static_cast<std::size_t>(std::max(page.width, 0));
    const auto height = static_cast<std::size_t>(std::max(page.height, 0));
    const std::size_t total = width * height;
    std::vector<double> sample;
    if (total == 0 || count == 0) return sample;
    const std::size_t stride = zscaleStride(total, count);
    sample.reserve(std::min(count, total));
    // The size test is needed as well as the end of the page, because a truncated stride can yield
    // more than `count` values: 1,999 pixels for 1,000 give stride 1.
    for (std::size_t i = 0; i < total && sample.size() < count; i += stride) {
        // File order: the file's first row is the picture's bottom row.
        const std::size_t fileRow = i / width;
        const uint8_t* row = page.row(static_cast<int32_t>(height - 1 - fileRow));
        sample.push_back(static_cast<double>(sampleAt(page, row, i % width)));
    }
    return sample;
}

// Sorts the caller's sample in place, then fits a line of value against rank, rejecting outliers
// round by round. The line's slope, extended from the median and divided by the contrast, gives
// the interval, which stays within the sample's least and greatest value. Those two are the result
// when no fit is possible or too few values survive. The values must not include NaN, which
// std::sort cannot order.
Limits zscaleLimits(std::vector<double>& sample, double contrast) {
    if (sample.empty()) return {};
    std::sort(sample.begin(), sample.end());
    const std::size_t n = sample.size();
    Limits limits{sample.front(), sample.back()};

    const std::size_t minGood =
        std::max(kMinGood, static_cast<std::size_t>(static_cast<double>(n) * kMaxRejected));
    // One percent of the sample, at least 1: 1,000 values give 10, so a rejected value takes 4
    // below and 5 above with it. Under 200 values it takes no neighbours.
    const std::size_t grow =
        std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(n) * 0.01));
    // A rejected value takes with it a run of `grow` values: (grow - 1) / 2
    // below it and grow / 2 above it.
    const std::size_t spreadDown = (grow - 1) / 2;
    const std::size_t spreadUp = grow / 2;

    std::vector<char> rejected(n, 0);
    std::vector<char> good(n, 1);
    std::size_t goodCount = n;
    // One more than n, so that the first round passes the test for progress below.
    std::size_t lastGoodCount = n + 1;
    double slope = 0;
    bool fitted = false;
    for (int round = 0; round < kRejectRounds; ++round) {
        // Rejections carry over from round to round, so the count never rises; an unchanged count
        // means the last round rejected nothing new and another fit would give the same line.
        if (goodCount >= lastGoodCount || goodCount < minGood) break;
        slope = fittedSlope(sample, good);
        fitted = true;
        const double intercept = interceptFor(sample, good, slope);
        // The spread of the good values about the line.
        double sum = 0, count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (good[i] != 0) {
                sum += sample[i] - (intercept + slope * static_cast<double>(i));
                count += 1;
            }
        }
        const double mean = sum / count;
        double squares = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (good[i] != 0) {
                const double d = sample[i] - (intercept + slope * static_cast<double>(i)) - mean;
                squares += d * d;
            }
        }
        const double threshold = kRejectSigma * std::sqrt(squares / count);
        for (std::size_t i = 0; i < n; ++i) {
            const double residual = sample[i] - (intercept + slope * static_cast<double>(i));
            // Strict comparisons keep a value lying exactly on the threshold. In a sample of 1,000
            // equal integers both residuals and threshold are 0, and nothing is rejected.
            if (residual < -threshold || residual > threshold) rejected[i] = 1;
        }
        // The mask is rebuilt from `rejected` and written to `good`, so that neighbours marked in
        // this round do not spread further within it.
        std::fill(good.begin(), good.end(), 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (rejected[i] == 0) continue;
            // The indices are unsigned, so a run starting near 0 is cut off there rather than
            // wrapping.
            const std::size_t from = i >= spreadDown ? i - spreadDown : 0;
            const std::size_t to = std::min(n - 1, i + spreadUp);
            for (std::size_t j = from; j <= to; ++j) good[j] = 0;
        }
        // The grown mask is what the next round rejects from.
        for (std::size_t i = 0; i < n; ++i) rejected[i] = good[i] == 0 ? 1 : 0;
        lastGoodCount = goodCount;
        goodCount = static_cast<std::size_t>(std::count(good.begin(), good.end(), 1));
    }
    // The last round may have left too few values after its fit; its slope is then ignored.
    if (fitted && goodCount >= minGood) {
        // A contrast below 1 steepens the slope and widens the interval: 0.25 makes it four times
        // as steep. Zero or less leaves the slope as fitted.
        if (contrast > 0) slope /= contrast;
        const std::size_t centre = (n - 1) / 2;
        const double median = n % 2 == 1 ? sample[n / 2] : (sample[n / 2 - 1] + sample[n / 2]) / 2;
        // For the values 0 to 999 the slope is 1, or 4 at contrast 0.25, with centre 499 and
        // median 499.5. The line reaches 499.5 - 498 * 4 = -1492.5 and 499.5 + 501 * 4 = 2503.5,
        // which the sample's own ends cut to 0 and 999.
        limits.low = std::max(limits.low, median - (static_cast<double>(centre) - 1) * slope);
        limits.high = std::min(limits.high, median + static_cast<double>(n - centre) * slope);
    }
    return limits;
}

Limits limitsOf(const Image& page, const StretchMode& mode) {
    switch (mode.interval) {
        // Percentiles 0 and 100 fall on the first and last rank exactly, so no interpolation
        // enters.
        case Interval::MinMax: return percentileLimits(histogramOf(page), 0, 100);
        case Interval::Percentile: return percentileLimits(histogramOf(page), mode.clipLow, mode.clipHigh);
        case Interval::ZScale: {
            std::vector<double> sample = zscaleSample(page);
            return zscaleLimits(sample);
        }
        case Interval::None: break;
    }
    // Without an interval, the depth's whole range is used.
    return {0, page.bits == 16 ? 65535.0 : 255.0};
}

// Expects x in 0..1. Log and asinh are divided by their value at 1, so every curve runs from 0 to
// 1; at x = 0.5 log gives about 0.90 and asinh about 0.77.
double transfer(Transfer t, double x) {
    switch (t) {
        case Transfer::Linear: return x;
        case Transfer::Sqrt: return std::sqrt(x);
        case Transfer::Log: return std::log(kLogA * x + 1.0) / std::log(kLogA + 1.0);
        case Transfer::Asinh: return std::asinh(x / kAsinhA) / std::asinh(1.0 / kAsinhA);
    }
    return x;
}

// Gives an unrounded level from 0 to 255. With limits 100 and 300 and the square root, 150 is a
// quarter of the way, its root is 0.5 and the level 127.5.
double levelOf(double value, const Limits& limits, Transfer t) {
    double x;
    if (limits.high > limits.low) {
        x = std::clamp((value - limits.low) / (limits.high - limits.low), 0.0, 1.0);
    } else {
        // An interval of no width would divide by zero, so it becomes a step: with both limits 5,
        // a value of 5 is black and 6 is white.
        x = value > limits.high ? 1.0 : 0.0;
    }
    // The second clamp keeps a curve value that rounds to just over 1 from exceeding 255, which
    // stretchRow's conversion to 8 bits relies on.
    return 255.0 * std::clamp(transfer(t, x), 0.0, 1.0);
}

std::vector<float> levelTable(const Limits& limits, Transfer t, int bits) {
    // One entry for every value a sample can take, so lookups need no bounds check.
    std::vector<float> table(bits == 16 ? 65536 : 256);
    for (std::size_t v = 0; v < table.size(); ++v) {
        table[v] = static_cast<float>(levelOf(static_cast<double>(v), limits, t));
    }
    return table;
}

// `levels` must come from levelTable with the same `bits`: 16-bit samples would index past the end
// of a 256-entry table. Writes one byte per sample, with a level of 127.5 becoming 128.
void stretchRow(std::span<const float> levels, int bits, const uint8_t* in, uint8_t* out, std::size_t count) {
    // Levels are 0..255, so adding a half and truncating rounds them.
    if (bits == 16) {
        for (std::size_t x = 0; x < count; ++x) {
            uint16_t v;
            std::memcpy(&v, in + 2 * x, 2);
            out[x] = static_cast<uint8_t>(levels[v] + 0.5f);
        }
    } else {
        for (std::size_t x = 0; x < count; ++x) out[x] = static_cast<uint8_t>(levels[in[x]] + 0.5f);
    }
}

// `out` must already have room for the page's rows at one byte per sample; nothing is allocated
// here.
void stretchPage(const Image& page, std::span<const float> levels, Image& out) {
    const auto width = static_cast<std::size_t>(page.width);
    for (int32_t y = 0; y < page.height; ++y) stretchRow(levels, page.bits, page.row(y), out.row(y), width);
}

}  // namespace fitshost
