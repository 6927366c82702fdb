// The parts the physical stretch's files share (PhysicalStretch.hpp): the
// chunks a pass over a plane is shared out in, doubles as ordered keys, the
// tables of 8- and 16-bit pages, and what counts as a value. Used by the
// intervals (PhysicalIntervals.cpp), the grey levels (GreyLevels.cpp) and
// the pictures (PhysicalPictures.cpp); private to the view stage. Every
// file that includes it is compiled with the same floating-point options
// (CMakeLists.txt), so that these helpers compute the same bits wherever
// they are inlined.
#pragma once

#include "fitshost/archive/PhysicalValues.hpp"
#include "fitshost/base/WorkerPool.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fitshost::physicalparts {

// Pixels per part of a pass: large enough that a part outweighs its
// scheduling, small enough that every core gets several.
inline constexpr std::uint64_t kChunkPixels = std::uint64_t{1} << 18;
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Pages whose every stored value fits a table: one entry per stored value.
template <StoredType T>
inline constexpr bool kTabled = T == StoredType::UInt8 || T == StoredType::Int16;

template <StoredType T>
inline constexpr std::size_t kTableSize = T == StoredType::UInt8 ? 256 : 65536;

// The slots a pass's parts run in: one per thread (0: one per core).
inline unsigned slotCount(unsigned threads) { return threads == 0 ? coreCount() : threads; }

inline std::size_t chunkCount(std::uint64_t pixels) {
    return static_cast<std::size_t>((pixels + kChunkPixels - 1) / kChunkPixels);
}

// body(begin, end, chunk, slot) for every chunk of the pixels [0, pixels).
template <class Body>
void forChunks(std::uint64_t pixels, unsigned threads, const Body& body) {
    parallelFor(chunkCount(pixels), threads, [&](std::size_t chunk, unsigned slot) {
        const std::uint64_t begin = chunk * kChunkPixels;
        body(begin, std::min(pixels, begin + kChunkPixels), chunk, slot);
    });
}

// A value that is not blank: finite (NaN, +-Inf and BLANK, which decodes
// to NaN, are blanks).
inline bool isFinite(double v) { return std::fabs(v) <= DBL_MAX; }

// A double as an unsigned number in the same order (-0 just below +0), so
// that a selection can count its values digit by digit.
inline std::uint64_t keyOf(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t mask = (std::uint64_t{0} - (bits >> 63)) | (std::uint64_t{1} << 63);
    return bits ^ mask;
}

inline double valueOfKey(std::uint64_t key) {
    const std::uint64_t mask = ((key >> 63) - 1) | (std::uint64_t{1} << 63);
    return std::bit_cast<double>(key ^ mask);
}

// The physical value of a table index of an 8- or 16-bit page. A 16-bit
// index is the value's two bytes as they lie in the file, read in native
// order, so that the page loops index a table without swapping them.
template <StoredType T>
double tableValue(const PhysicalDecoder<T>& decode, std::size_t index) {
    std::uint8_t bytes[2];
    if constexpr (T == StoredType::UInt8) {
        bytes[0] = static_cast<std::uint8_t>(index);
    } else {
        const auto raw = static_cast<std::uint16_t>(index);
        std::memcpy(bytes, &raw, 2);
    }
    return decode(bytes);
}

// The table index of the stored value at p.
template <StoredType T>
std::size_t tableIndex(const std::uint8_t* p) {
    if constexpr (T == StoredType::UInt8) {
        return *p;
    } else {
        std::uint16_t raw;
        std::memcpy(&raw, p, 2);
        return raw;
    }
}

}  // namespace fitshost::physicalparts
