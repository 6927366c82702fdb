// The page buffers and sample loops that fitsbench's CFITSIO cases and
// floors share: the byte swaps, the minimum and maximum, and the module's
// conversions written again (CFITSIO hands over native samples; a floor
// does the module's work without the module). The loops are built as the
// module's are (-O3, no trapping math, an AVX2 variant beside the baseline
// chosen at run time), so that the ratios compare like with like.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fitsbench {

// An anonymous mapping aligned to 2 MiB and marked for transparent huge
// pages, as the kernel gives the loader its page buffer. data is null when
// the mapping failed.
struct HugeBuffer {
    explicit HugeBuffer(size_t bytes);
    ~HugeBuffer();
    HugeBuffer(const HugeBuffer&) = delete;
    HugeBuffer& operator=(const HugeBuffer&) = delete;
    uint8_t* data = nullptr;
    size_t length;
};

struct MallocBuffer {
    explicit MallocBuffer(size_t bytes);
    ~MallocBuffer();
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;
    uint8_t* data;
};

// In place, count samples.
void swap16(uint8_t* p, size_t count);
void swap32(uint8_t* p, size_t count);

// The signed minimum and maximum of n samples (n >= 1 for 32-bit).
struct Range {
    int32_t lo;
    int32_t hi;
};
Range range16(const int16_t* s, size_t n);
Range range32(const int32_t* s, size_t n);
// Big-endian 32-bit samples to native order in place, and their range, in
// one pass: the module's first pass over a 32-bit page.
Range swap32AndRange(uint8_t* p, size_t n);

// 16-bit: s - minimum stretched onto 0..65535 through a table when the
// range is 1..2047, otherwise the top bit flipped; in place.
struct Grey16Map {
    explicit Grey16Map(Range range);
    int32_t minimum = 0;
    bool stretch = false;
    uint16_t table[2048] = {};
};
void grey16Row(int16_t* row, int32_t width, const Grey16Map& m);

// 32-bit: each sample onto a grey level 0..255 repeated in the three low
// bytes, in place, with the module's scale (255 / range rounded to float)
// and offset (trunc(-minimum x scale)).
struct Grey32Map {
    explicit Grey32Map(Range range);
    double scale;
    double offset;
};
void grey32Row(int32_t* row, int32_t width, const Grey32Map& m);

}  // namespace fitsbench
