// HCOMPRESS_1's inverse H-transform: level by level from the coarsest,
// each level's differences optionally smoothed first.
#include "fitshost/archive/tiles/HcompressParts.hpp"

#include <algorithm>
#include <vector>

namespace fitshost::tiles::hcompress {
namespace {

void unshuffleRow(std::int64_t* values, std::size_t n, std::int64_t* scratch) {
    std::copy_n(values, n, scratch);
    const std::size_t half = (n + 1) / 2;
    for (std::size_t k = 0; k < half; ++k) values[2 * k] = scratch[k];
    for (std::size_t k = 0; k + half < n; ++k) values[2 * k + 1] = scratch[half + k];
}

// As unshuffleRow for the first `rows` values of each of the first
// `columns` columns (rows `stride` apart); `scratch` holds
// min(kStrip, columns) * rows values.
void unshuffleColumns(std::int64_t* a, std::size_t rows, std::size_t columns, std::size_t stride,
                      std::int64_t* scratch) {
    const std::size_t half = (rows + 1) / 2;
    for (std::size_t first = 0; first < columns; first += kStrip) {
        const std::size_t width = std::min(kStrip, columns - first);
        for (std::size_t r = 0; r < rows; ++r)
            std::copy_n(a + r * stride + first, width, scratch + r * width);
        for (std::size_t r = 0; r < half; ++r)
            std::copy_n(scratch + r * width, width, a + 2 * r * stride + first);
        for (std::size_t r = 0; r + half < rows; ++r)
            std::copy_n(scratch + (half + r) * width, width, a + (2 * r + 1) * stride + first);
    }
}

// x rounded to a multiple of `unit` (a power of two), halves away from zero.
std::int64_t roundToUnit(std::int64_t x, std::int64_t unit) {
    if (unit == 1) return x;
    const std::int64_t half = unit / 2;
    return (x + (x >= 0 ? half : half - 1)) & -unit;
}

std::int64_t clampTo(std::int64_t x, std::int64_t low, std::int64_t high) {
    return std::max(std::min(x, high), low);
}

// Smooths the differences of one level (rows x columns of the tile's first
// values, rows `stride` apart) before it is inverted: each x difference, y
// difference and cross term moves toward the slope its neighbours' sums
// suggest, kept monotonic and by at most `limit` (half the digitizing
// scale, what rounding may have lost). Blocks on the level's edges keep
// theirs. The x differences are adjusted first, then the y differences,
// then the cross terms, which use both.
void smoothLevel(std::int64_t* a, std::size_t rows, std::size_t columns, std::size_t stride,
                 std::int64_t limit) {
    const std::size_t across = 2 * stride;
    for (std::size_t r = 2; r + 2 < rows; r += 2) {
        for (std::size_t c = 0; c < columns; c += 2) {
            const std::size_t at = r * stride + c;
            const std::int64_t before = a[at - across], here = a[at], after = a[at + across];
            const std::int64_t most = std::max(std::min(after - here, here - before), std::int64_t{0}) * 4;
            const std::int64_t least = std::min(std::max(after - here, here - before), std::int64_t{0}) * 4;
            if (least < most) {
                const std::int64_t slope = clampTo(after - before, least, most);
                a[at + stride] += clampTo((slope - a[at + stride] * 8) / 8, -limit, limit);
            }
        }
    }
    for (std::size_t r = 0; r < rows; r += 2) {
        for (std::size_t c = 2; c + 2 < columns; c += 2) {
            const std::size_t at = r * stride + c;
            const std::int64_t before = a[at - 2], here = a[at], after = a[at + 2];
            const std::int64_t most = std::max(std::min(after - here, here - before), std::int64_t{0}) * 4;
            const std::int64_t least = std::min(std::max(after - here, here - before), std::int64_t{0}) * 4;
            if (least < most) {
                const std::int64_t slope = clampTo(after - before, least, most);
                a[at + 1] += clampTo((slope - a[at + 1] * 8) / 8, -limit, limit);
            }
        }
    }
    const std::int64_t zero = 0;
    for (std::size_t r = 2; r + 2 < rows; r += 2) {
        for (std::size_t c = 2; c + 2 < columns; c += 2) {
            const std::size_t at = r * stride + c;
            const std::int64_t here = a[at];
            const std::int64_t lowLow = a[at - across - 2], highLow = a[at + across - 2];
            const std::int64_t lowHigh = a[at - across + 2], highHigh = a[at + across + 2];
            const std::int64_t x2 = a[at + stride] * 2, y2 = a[at + 1] * 2;
            const std::int64_t most = std::min(std::min(std::max(highHigh - here, zero) - x2 - y2,
                                                        std::max(here - highLow, zero) + x2 - y2),
                                               std::min(std::max(here - lowHigh, zero) - x2 + y2,
                                                        std::max(lowLow - here, zero) + x2 + y2)) *
                                      16;
            const std::int64_t least = std::max(std::max(std::min(highHigh - here, zero) - x2 - y2,
                                                         std::min(here - highLow, zero) + x2 - y2),
                                                std::max(std::min(here - lowHigh, zero) - x2 + y2,
                                                         std::min(lowLow - here, zero) + x2 + y2)) *
                                       16;
            if (least < most) {
                const std::int64_t cross = clampTo(highHigh + lowLow - lowHigh - highLow, least, most);
                a[at + stride + 1] += clampTo((cross - a[at + stride + 1] * 64) / 64, -limit, limit);
            }
        }
    }
}

}  // namespace

// Inverts the H-transform of a rows x columns tile in place. Level k turns
// each 2 x 2 block of sum, x difference, y difference and cross term into
// four values: the differences rounded to the precision the forward
// transform kept at that level, their low bits carried into the sum, and
// the sums and differences halved (quartered at the last level).
void invert(std::int64_t* a, std::size_t rows, std::size_t columns, std::int64_t smoothLimit,
            std::int64_t* scratch) {
    const int levels = levelsFor(std::max(rows, columns));
    if (levels == 0) return;  // a single value is its own transform
    a[0] = roundToUnit(a[0], std::int64_t{1} << (levels + 1));
    for (int k = levels - 1; k >= 0; --k) {
        const std::size_t topRows = halvedUp(rows, k);
        const std::size_t topColumns = halvedUp(columns, k);
        for (std::size_t r = 0; r < topRows; ++r) unshuffleRow(a + r * columns, topColumns, scratch);
        unshuffleColumns(a, topRows, topColumns, columns, scratch);
        if (smoothLimit > 0) smoothLevel(a, topRows, topColumns, columns, smoothLimit);

        const std::int64_t bit0 = std::int64_t{1} << k;
        const std::int64_t bit1 = bit0 << 1;
        const int shift = k == 0 ? 2 : 1;
        std::size_t r = 0;
        for (; r + 1 < topRows; r += 2) {
            std::int64_t* top = a + r * columns;
            std::int64_t* bottom = top + columns;
            std::size_t c = 0;
            for (; c + 1 < topColumns; c += 2) {
                std::int64_t h0 = top[c];
                std::int64_t hx = roundToUnit(bottom[c], bit1);
                std::int64_t hy = roundToUnit(top[c + 1], bit1);
                const std::int64_t hc = roundToUnit(bottom[c + 1], bit0);
                const std::int64_t low0 = hc & bit0;
                hx = hx >= 0 ? hx - low0 : hx + low0;
                hy = hy >= 0 ? hy - low0 : hy + low0;
                const std::int64_t low1 = (hc ^ hx ^ hy) & bit1;
                h0 = h0 >= 0 ? h0 + low0 - low1 : h0 + (low0 == 0 ? low1 : low0 - low1);
                bottom[c + 1] = (h0 + hx + hy + hc) >> shift;
                bottom[c] = (h0 + hx - hy - hc) >> shift;
                top[c + 1] = (h0 - hx + hy - hc) >> shift;
                top[c] = (h0 - hx - hy + hc) >> shift;
            }
            if (c < topColumns) {
                std::int64_t h0 = top[c];
                const std::int64_t hx = roundToUnit(bottom[c], bit1);
                const std::int64_t low1 = hx & bit1;
                h0 = h0 >= 0 ? h0 - low1 : h0 + low1;
                bottom[c] = (h0 + hx) >> shift;
                top[c] = (h0 - hx) >> shift;
            }
        }
        if (r < topRows) {
            std::int64_t* top = a + r * columns;
            std::size_t c = 0;
            for (; c + 1 < topColumns; c += 2) {
                std::int64_t h0 = top[c];
                const std::int64_t hy = roundToUnit(top[c + 1], bit1);
                const std::int64_t low1 = hy & bit1;
                h0 = h0 >= 0 ? h0 - low1 : h0 + low1;
                top[c + 1] = (h0 + hy) >> shift;
                top[c] = (h0 - hy) >> shift;
            }
            if (c < topColumns) top[c] >>= shift;
        }
    }
}

}  // namespace fitshost::tiles::hcompress
