// Fuzz target for the PLIO_1 tile decoder on raw bytes. The first two
// bytes are the tile's number of pixels, big-endian; the rest is the line
// list as the heap stores it.
//
// A decoded tile has every pixel written (two runs over differently filled
// outputs agree), and its first half is what a tile of half the length
// decodes to; the fault, or its absence, is the same on every run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fitshost/archive/tiles/Codecs.hpp"

namespace {

using fitshost::tiles::decodePlio;
using fitshost::tiles::Fault;

bool sameFault(Fault a, Fault b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || std::strcmp(a, b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t count = std::size_t{data[0]} << 8 | data[1];
    const std::span<const std::uint8_t> list(data + 2, size - 2);

    std::vector<std::int32_t> first(count, 0x5A5A5A5A);
    std::vector<std::int32_t> second(count, -1);
    const Fault fault = decodePlio(list, first);
    fuzzcheck::require(sameFault(decodePlio(list, second), fault), "a second run gives another fault");
    if (fault != nullptr) {
        fuzzcheck::require(fault[0] != '\0', "an empty fault text");
        return 0;
    }
    fuzzcheck::require(first == second, "a pixel depends on what the output held");

    std::vector<std::int32_t> half(count / 2);
    fuzzcheck::require(decodePlio(list, half) == nullptr, "a shorter tile faults");
    fuzzcheck::require(std::equal(half.begin(), half.end(), first.begin()),
                       "a shorter tile decodes otherwise");
    return 0;
}
