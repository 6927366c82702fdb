// A picture received one row at a time, in whatever order its rows come:
// what a page streams into when no bitmap of the whole page is wanted (a
// netpbm file written row by row at its place).
#pragma once

#include <cstdint>

namespace fitshost {

// Receives a page as a grey picture, one row at a time in the order the
// filter delivers them (the bottom row of the picture first).
class PictureRows {
public:
    virtual ~PictureRows() = default;
    // The picture's size and depth (8 or 16 bits), before any row.
    virtual void begin(int32_t width, int32_t height, int bits) = 0;
    // Row y of the picture (0 is the top row): width samples of 8 bits, or
    // of 16 bits in native byte order, valid during the call.
    virtual void row(int32_t y, const uint8_t* samples) = 0;
};

}  // namespace fitshost
