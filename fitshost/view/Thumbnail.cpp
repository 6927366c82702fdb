#include "fitshost/view/Thumbnail.hpp"

#include "fitshost/base/Errors.hpp"
#include "fitshost/base/WorkerPool.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace fitshost {
namespace {

// Which input pixels each output pixel of one axis covers, and how much of
// each: output i covers [i s, (i + 1) s) with s = in / out, input j covers
// [j, j + 1), and the weight of j is the overlap over s, so that the
// weights of every output pixel add up to one.
struct Axis {
    std::vector<int32_t> first;   // per output pixel: its first input pixel
    std::vector<int32_t> count;   // per output pixel: how many input pixels
    std::vector<std::size_t> at;  // per output pixel: where its weights start
    std::vector<float> weights;
};

Axis axisFor(int32_t in, int32_t out) {
    Axis a;
    const auto n = static_cast<std::size_t>(out);
    a.first.resize(n);
    a.count.resize(n);
    a.at.resize(n);
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    for (std::size_t i = 0; i < n; ++i) {
        const double start = static_cast<double>(i) * scale;
        const double end = std::min(static_cast<double>(i + 1) * scale, static_cast<double>(in));
        auto first = static_cast<int32_t>(std::floor(start));
        auto last = static_cast<int32_t>(std::ceil(end)) - 1;
        first = std::clamp(first, 0, in - 1);
        last = std::clamp(last, first, in - 1);
        a.first[i] = first;
        a.count[i] = last - first + 1;
        a.at[i] = a.weights.size();
        double sum = 0;
        for (int32_t j = first; j <= last; ++j) {
            const double overlap =
                std::min(static_cast<double>(j + 1), end) - std::max(static_cast<double>(j), start);
            const double w = std::max(overlap, 0.0);
            a.weights.push_back(static_cast<float>(w));
            sum += w;
        }
        // Weights relative to the covered area, so that rounding in the
        // spans' ends cannot brighten or darken a pixel.
        for (std::size_t k = a.at[i]; k < a.weights.size(); ++k) {
            a.weights[k] = static_cast<float>(static_cast<double>(a.weights[k]) / sum);
        }
    }
    return a;
}

// A sample of type T (uint8_t or uint16_t, native order) at index `i` of
// a row.
template <typename T>
T sampleAt(const uint8_t* row, std::size_t i) {
    if constexpr (sizeof(T) == 1) {
        return row[i];
    } else {
        T v;
        std::memcpy(&v, row + sizeof(T) * i, sizeof(T));
        return v;
    }
}

// Adds `count` samples of one input row, each through the level table and
// times `weight`, to `sum`: the whole row of a layout without alpha.
template <typename T>
void accumulateSamples(const uint8_t* row, std::size_t count, std::span<const float> levels, float weight,
                       float* sum) {
    for (std::size_t i = 0; i < count; ++i) sum[i] += weight * levels[sampleAt<T>(row, i)];
}

// Adds one input row of `width` pixels of C channels, the last of them
// alpha, to `sum`: each colour's level times its alpha (premultiplied), and
// the alpha itself, all times `weight`. The colours of a pixel that is
// transparent count for nothing, whatever they are.
template <typename T, std::size_t C>
void accumulateWithAlpha(const uint8_t* row, std::size_t width, std::span<const float> levels, float weight,
                         float* sum) {
    constexpr std::size_t alpha = C - 1;
    for (std::size_t x = 0; x < width; ++x) {
        const float wa = weight * static_cast<float>(sampleAt<T>(row, C * x + alpha));
        for (std::size_t c = 0; c < alpha; ++c) sum[C * x + c] += wa * levels[sampleAt<T>(row, C * x + c)];
        sum[C * x + alpha] += wa;
    }
}

// One row of the page's width, C interleaved channels, resampled across to
// the output's width, each channel on its own.
template <std::size_t C>
void resampleAcross(const float* in, const Axis& across, float* out) {
    for (std::size_t i = 0; i < across.first.size(); ++i) {
        const float* m = in + C * static_cast<std::size_t>(across.first[i]);
        const float* w = across.weights.data() + across.at[i];
        const auto count = static_cast<std::size_t>(across.count[i]);
        float sum[C] = {};
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t c = 0; c < C; ++c) sum[c] += m[C * k + c] * w[k];
        }
        for (std::size_t c = 0; c < C; ++c) out[C * i + c] = sum[c];
    }
}

// Writes value `v`, already rounded and clamped to the depth, as sample `i`
// of an output row.
template <typename T>
void storeAt(uint8_t* row, std::size_t i, float v) {
    const auto s = static_cast<T>(v);
    if constexpr (sizeof(T) == 1) {
        row[i] = s;
    } else {
        std::memcpy(row + sizeof(T) * i, &s, sizeof(T));
    }
}

// Rounds `count` resampled levels to the nearest of the output's depth.
template <typename T>
void storeSamples(const float* in, std::size_t count, float top, uint8_t* row) {
    for (std::size_t i = 0; i < count; ++i) storeAt<T>(row, i, std::clamp(in[i] + 0.5f, 0.0f, top));
}

// Rounds `width` resampled pixels of C channels, premultiplied by the last
// (alpha, at the input's depth), to the output's: alpha scaled by
// `alphaScale`, each colour divided by the alpha it was weighted by. A
// pixel whose alpha rounds to 0 is transparent and black, as blank pixels
// of a page are.
template <typename T, std::size_t C>
void storeWithAlpha(const float* in, std::size_t width, float top, float alphaScale, uint8_t* row) {
    constexpr std::size_t alpha = C - 1;
    for (std::size_t x = 0; x < width; ++x) {
        const float a = in[C * x + alpha];
        const float shown = std::clamp(a * alphaScale + 0.5f, 0.0f, top);
        if (shown < 1.0f) {
            for (std::size_t c = 0; c < C; ++c) storeAt<T>(row, C * x + c, 0.0f);
            continue;
        }
        for (std::size_t c = 0; c < alpha; ++c) {
            storeAt<T>(row, C * x + c, std::clamp(in[C * x + c] / a + 0.5f, 0.0f, top));
        }
        storeAt<T>(row, C * x + alpha, shown);
    }
}

// What every band of output rows works on: the page, its levels, the axes,
// and the output with its depth.
struct Resampling {
    const Image& page;
    std::span<const float> levels;
    const Axis& across;
    const Axis& down;
    Image& out;
    float top;         // the output's largest sample
    float alphaScale;  // from the input's alpha range to the output's

    // Each thread's buffers, allocated before the work starts so that no
    // part can fail.
    struct Buffers {
        std::vector<float> down;    // the input rows under one output row, weighted and added
        std::vector<float> across;  // that row resampled across: the output row
    };

    // Output rows [from, to) of a page of C channels whose samples are Ts
    // into an output whose samples are Us.
    template <std::size_t C, typename T, typename U>
    void rows(int32_t from, int32_t to, Buffers& b) const noexcept {
        constexpr bool hasAlpha = C == 2 || C == 4;
        const auto width = static_cast<std::size_t>(page.width);
        const auto outWidth = static_cast<std::size_t>(out.width);
        for (int32_t y = from; y < to; ++y) {
            const auto yi = static_cast<std::size_t>(y);
            // Down the rows first, so that the resampling across runs once
            // per output row.
            std::fill(b.down.begin(), b.down.end(), 0.0f);
            for (int32_t k = 0; k < down.count[yi]; ++k) {
                const float w = down.weights[down.at[yi] + static_cast<std::size_t>(k)];
                const uint8_t* in = page.row(down.first[yi] + k);
                if constexpr (hasAlpha) {
                    accumulateWithAlpha<T, C>(in, width, levels, w, b.down.data());
                } else {
                    accumulateSamples<T>(in, C * width, levels, w, b.down.data());
                }
            }
            resampleAcross<C>(b.down.data(), across, b.across.data());
            if constexpr (hasAlpha) {
                storeWithAlpha<U, C>(b.across.data(), outWidth, top, alphaScale, out.row(y));
            } else {
                storeSamples<U>(b.across.data(), C * outWidth, top, out.row(y));
            }
        }
    }

    // One loop per pair of depths, so that no depth is tested per sample.
    template <std::size_t C>
    void rowsOfLayout(int32_t from, int32_t to, Buffers& b) const noexcept {
        if (page.bits == 16) {
            if (out.bits == 16) return rows<C, uint16_t, uint16_t>(from, to, b);
            return rows<C, uint16_t, uint8_t>(from, to, b);
        }
        if (out.bits == 16) return rows<C, uint8_t, uint16_t>(from, to, b);
        rows<C, uint8_t, uint8_t>(from, to, b);
    }

    // Output rows [from, to), by the page's layout.
    void band(int32_t from, int32_t to, Buffers& b) const noexcept {
        switch (page.channels) {
            case 1: return rowsOfLayout<1>(from, to, b);
            case 2: return rowsOfLayout<2>(from, to, b);
            case 3: return rowsOfLayout<3>(from, to, b);
            default: return rowsOfLayout<4>(from, to, b);
        }
    }
};

}  // namespace

Size thumbnailSize(int32_t width, int32_t height, int32_t longSide) {
    if (width <= 0 || height <= 0 || longSide <= 0) return {};
    const double w = width, h = height, n = longSide;
    if (width >= height) {
        return {longSide, static_cast<int32_t>(std::max(1.0, std::round(h * n / w)))};
    }
    return {static_cast<int32_t>(std::max(1.0, std::round(w * n / h))), longSide};
}

std::vector<float> identityLevels(int bits) {
    std::vector<float> table(bits == 16 ? 65536 : 256);
    for (std::size_t v = 0; v < table.size(); ++v) table[v] = static_cast<float>(v);
    return table;
}

void boxResize(const Image& page, std::span<const float> levels, Image& out, unsigned threads) {
    if (page.channels < 1 || page.channels > 4 || out.channels != page.channels) {
        throw std::invalid_argument("boxResize: the page and the output need the same 1 to 4 channels");
    }
    if ((page.bits != 8 && page.bits != 16) || (out.bits != 8 && out.bits != 16)) {
        throw std::invalid_argument("boxResize: samples of 8 or 16 bits only");
    }
    if (levels.size() < (page.bits == 16 ? 65536u : 256u)) {
        throw std::invalid_argument("boxResize: the level table does not cover the page's depth");
    }
    const Axis across = axisFor(page.width, out.width);
    const Axis down = axisFor(page.height, out.height);
    const float inTop = page.bits == 16 ? 65535.0f : 255.0f;
    const float top = out.bits == 16 ? 65535.0f : 255.0f;
    const Resampling resampling{page, levels, across, down, out, top, top / inTop};
    const auto channels = static_cast<std::size_t>(page.channels);

    if (threads == 0) threads = coreCount();
    // Threads only where each has a fair share of input to read.
    const std::size_t inputSamples =
        static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height) * channels;
    const auto worthwhile =
        static_cast<unsigned>(std::min<std::size_t>(1024, std::max<std::size_t>(1, inputSamples >> 20)));
    threads = std::min({threads, worthwhile, static_cast<unsigned>(out.height)});
    std::vector<Resampling::Buffers> buffers(threads);
    for (auto& b : buffers) {
        b.down.resize(static_cast<std::size_t>(page.width) * channels);
        b.across.resize(static_cast<std::size_t>(out.width) * channels);
    }

    // Bands of output rows, one per thread's share; a band's buffers are
    // its slot's.
    auto rowOf = [&](std::size_t t) {
        return static_cast<int32_t>(static_cast<int64_t>(out.height) * static_cast<int64_t>(t) / threads);
    };
    parallelFor(threads, threads, [&](std::size_t t, unsigned slot) {
        resampling.band(rowOf(t), rowOf(t + 1), buffers[slot]);
    });
}

}  // namespace fitshost
