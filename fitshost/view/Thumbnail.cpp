#include "fitshost/view/Thumbnail.hpp"

#include "fitshost/base/Errors.hpp"
#include "fitshost/base/WorkerPool.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

// Adds one input row, through the level table and times `weight`, to
// `sum` (a row of the page's width).
void accumulateRow(const Image& page, const uint8_t* row, std::span<const float> levels, float weight,
                   float* sum) {
    const auto width = static_cast<std::size_t>(page.width);
    if (page.bits == 16) {
        for (std::size_t x = 0; x < width; ++x) {
            uint16_t v;
            std::memcpy(&v, row + 2 * x, 2);
            sum[x] += weight * levels[v];
        }
    } else {
        for (std::size_t x = 0; x < width; ++x) sum[x] += weight * levels[row[x]];
    }
}

// One row of the page's width resampled across to the output's width.
void resampleAcross(const float* in, const Axis& across, float* out) {
    for (std::size_t i = 0; i < across.first.size(); ++i) {
        const float* m = in + across.first[i];
        const float* w = across.weights.data() + across.at[i];
        const auto count = static_cast<std::size_t>(across.count[i]);
        float sum = 0;
        for (std::size_t k = 0; k < count; ++k) sum += m[k] * w[k];
        out[i] = sum;
    }
}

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
    const Size size{out.width, out.height};
    const int bits = out.bits;
    const Axis across = axisFor(page.width, size.width);
    const Axis down = axisFor(page.height, size.height);
    const float top = bits == 16 ? 65535.0f : 255.0f;
    const auto outWidth = static_cast<std::size_t>(size.width);

    // Each thread's buffers, allocated before the work starts so that no
    // part can fail.
    struct Buffers {
        std::vector<float> down;    // the input rows under one output row, weighted and added
        std::vector<float> across;  // that row resampled across: the output row
    };
    if (threads == 0) threads = coreCount();
    // Threads only where each has a fair share of input to read.
    const std::size_t inputPixels =
        static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height);
    const auto worthwhile =
        static_cast<unsigned>(std::min<std::size_t>(1024, std::max<std::size_t>(1, inputPixels >> 20)));
    threads = std::min({threads, worthwhile, static_cast<unsigned>(size.height)});
    std::vector<Buffers> buffers(threads);
    for (auto& b : buffers) {
        b.down.resize(static_cast<std::size_t>(page.width));
        b.across.resize(outWidth);
    }

    // Output rows [from, to).
    auto band = [&](int32_t from, int32_t to, Buffers& b) noexcept {
        for (int32_t y = from; y < to; ++y) {
            const auto yi = static_cast<std::size_t>(y);
            // Down the rows first, so that the resampling across runs once
            // per output row.
            std::fill(b.down.begin(), b.down.end(), 0.0f);
            for (int32_t k = 0; k < down.count[yi]; ++k) {
                const float w = down.weights[down.at[yi] + static_cast<std::size_t>(k)];
                accumulateRow(page, page.row(down.first[yi] + k), levels, w, b.down.data());
            }
            resampleAcross(b.down.data(), across, b.across.data());
            uint8_t* row = out.row(y);
            for (std::size_t x = 0; x < outWidth; ++x) {
                const float v = std::clamp(b.across[x] + 0.5f, 0.0f, top);
                if (bits == 16) {
                    const auto s = static_cast<uint16_t>(v);
                    std::memcpy(row + 2 * x, &s, 2);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    };
    // Bands of output rows, one per thread's share; a band's buffers are
    // its slot's.
    auto rowOf = [&](std::size_t t) {
        return static_cast<int32_t>(static_cast<int64_t>(size.height) * static_cast<int64_t>(t) / threads);
    };
    parallelFor(threads, threads,
                [&](std::size_t t, unsigned slot) { band(rowOf(t), rowOf(t + 1), buffers[slot]); });
}

}  // namespace fitshost
