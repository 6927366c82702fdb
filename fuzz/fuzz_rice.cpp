// Fuzz target for the RICE_1 tile decoder on raw bytes. The first four
// bytes are the parameters, the rest the tile's stream:
//
//     byte 0     width: bits 0-1 pick BYTEPIX 1, 2 or 4; 3 takes bits 2-7
//                as BYTEPIX, mostly one the decoder must refuse
//     byte 1     BLOCKSIZE, 0 to 255 (0 must be refused)
//     bytes 2-3  the tile's number of values, big-endian
//
// A decoded tile holds only values of the width, every one of them written
// (two runs over differently filled outputs agree), and its first half is
// what a tile of half the length decodes to; the fault, or its absence, is
// the same on every run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fitshost/archive/tiles/Codecs.hpp"

namespace {

using fitshost::tiles::decodeRice;
using fitshost::tiles::Fault;

bool sameFault(Fault a, Fault b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || std::strcmp(a, b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int widths[4] = {1, 2, 4, data[0] >> 2};
    const int bytepix = widths[data[0] & 3];
    const int blockSize = data[1];
    const std::size_t count = std::size_t{data[2]} << 8 | data[3];
    const std::span<const std::uint8_t> stream(data + 4, size - 4);

    std::vector<std::int32_t> first(count, 0x5A5A5A5A);
    std::vector<std::int32_t> second(count, -1);
    const Fault fault = decodeRice(stream, bytepix, blockSize, first);
    fuzzcheck::require(sameFault(decodeRice(stream, bytepix, blockSize, second), fault),
                       "a second run gives another fault");
    if (fault != nullptr) {
        fuzzcheck::require(fault[0] != '\0', "an empty fault text");
        return 0;
    }
    fuzzcheck::require(first == second, "a value depends on what the output held");
    const std::int32_t lowest = bytepix == 1 ? 0 : bytepix == 2 ? INT16_MIN : INT32_MIN;
    const std::int32_t highest = bytepix == 1 ? 255 : bytepix == 2 ? INT16_MAX : INT32_MAX;
    for (const std::int32_t v : first)
        fuzzcheck::require(v >= lowest && v <= highest, "a value outside the width");

    std::vector<std::int32_t> half(count / 2);
    fuzzcheck::require(decodeRice(stream, bytepix, blockSize, half) == nullptr, "a shorter tile faults");
    fuzzcheck::require(std::equal(half.begin(), half.end(), first.begin()),
                       "a shorter tile decodes otherwise");
    return 0;
}
