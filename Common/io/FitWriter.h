// Writing the one header form the filter produces: a single two-dimensional
// primary image described by six cards and padded with blanks to a block.
#pragma once

#include <cstdint>

#include "Common/io/Kernel.h"

namespace fitsfilter {

struct FitWriter {
    int32_t handle;        // open for writing, positioned where the header starts
    int32_t width;         // NAXIS1
    int32_t height;        // NAXIS2
    int32_t bitsPerPixel;  // 8 or 16; any other value is written as 32
};

// Writes SIMPLE, BITPIX, NAXIS, NAXIS1, NAXIS2 and END, then blanks up to
// the next block boundary of the absolute file position. kStatusWriteFailed
// as soon as a card or a fill write is not written whole; what was written
// stays in the file.
[[nodiscard]] Status writeFitsHeader(const FitWriter& writer);

// Completes a data unit of dataBytes with zeros to a whole number of blocks,
// as readers of the format require: 0 to 2879 bytes in one write, the count
// computed here from dataBytes. kStatusWriteFailed when the write is short.
[[nodiscard]] Status writeDataFill(int32_t handle, int64_t dataBytes);

}  // namespace fitsfilter
