// Thumbnails and exact-size views: a page or picture (grey or colour, with
// or without alpha) scaled by area averaging (a box filter), so that every
// input pixel counts in the output in proportion to the area it covers
// there, and a star one pixel wide still shows in a thumbnail 32 times
// smaller.
#pragma once

#include "fitshost/pictures/Image.hpp"

#include <cstdint>
#include <span>

namespace fitshost {

struct Size {
    int32_t width = 0;
    int32_t height = 0;
};

// The size whose longer side is `longSide` with the page's proportions,
// neither side below one pixel.
[[nodiscard]] Size thumbnailSize(int32_t width, int32_t height, int32_t longSide);

// The page resampled to the size of `out`, allocated by the caller with the
// page's channels (1 to 4) and 8 or 16 bits per sample: each output pixel
// is the mean of the input pixels under it, weighted by the part of each
// that it covers, each grey or colour sample first taken through `levels`
// (indexed by the sample value: 256 entries for 8-bit pages, 65536 for
// 16-bit ones), rounded to the nearest level and clamped to the depth's
// range. Alpha takes no levels: it is averaged as it is and scaled from the
// page's depth to the output's. With alpha, the colours are averaged
// weighted by it as well, so that the colour under transparent pixels
// counts for nothing and the edges of what shows keep their colour; a
// pixel whose alpha rounds to 0 is 0 in every channel. Rows are shared
// among `threads` threads (0: one per core). Throws std::invalid_argument
// when the layouts differ or are none of these, or `levels` is shorter
// than the page's depth needs.
void boxResize(const Image& page, std::span<const float> levels, Image& out, unsigned threads = 0);

// The identity table of a depth: each value its own level.
[[nodiscard]] std::vector<float> identityLevels(int bits);

}  // namespace fitshost
