// Thumbnails: a grey page scaled by area averaging (a box filter), so that
// every input pixel counts in the output in proportion to the area it
// covers there, and a star one pixel wide still shows in a thumbnail 32
// times smaller.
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

// The grey page resampled to the size of `out`, allocated by the caller
// with 8 or 16 bits per sample: each output pixel is the mean of the input
// pixels under it, weighted by the part of each that it covers, each sample
// first taken through `levels` (indexed by the sample value: 256 entries
// for 8-bit pages, 65536 for 16-bit ones), rounded to the nearest level and
// clamped to the depth's range. Rows are shared among `threads` threads
// (0: one per core).
void boxResize(const Image& page, std::span<const float> levels, Image& out, unsigned threads = 0);

// The identity table of a depth: each value its own level.
[[nodiscard]] std::vector<float> identityLevels(int bits);

}  // namespace fitshost
