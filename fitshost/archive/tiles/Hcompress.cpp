// HCOMPRESS_1 tiles: the H-transform coder of the tiled-image convention.
//
// A stream is a 25-byte header (the magic code 0xDD 0x99; the tile's rows
// and columns as big-endian 32-bit integers, rows first; the digitizing
// scale; the coefficient at the origin as a 64-bit integer; the bit-plane
// counts of the three quadrant groups), then the coefficients' magnitudes
// as bit planes, quadrant by quadrant, then an end nybble and, from the next
// byte on, one sign bit for every non-zero coefficient. Decoding multiplies
// the coefficients by the scale and inverts the H-transform one level at a
// time, optionally smoothing each level's differences.
//
// Everything is computed in 64 bits, which is what the 32-bit images'
// coefficients need and gives the 16-bit images' results unchanged.
#include "fitshost/archive/tiles/HcompressParts.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace fitshost::tiles {

using namespace hcompress;

Fault decodeHcompress(std::span<const std::uint8_t> in, int columns, int rows, bool smooth,
                      std::span<std::int32_t> out) noexcept {
    if (columns < 1 || rows < 1) return kBadTile;
    const auto width = static_cast<std::size_t>(columns);
    const auto height = static_cast<std::size_t>(rows);
    if (height > std::numeric_limits<std::size_t>::max() / width || width * height != out.size())
        return kBadTile;

    if (in.size() < 2) return kEndsEarly;
    if (in[0] != 0xDD || in[1] != 0x99) return kNotHcompress;
    if (in.size() < kHeaderBytes) return kEndsEarly;
    const std::uint8_t* header = in.data();
    if (static_cast<std::int32_t>(readBe32(header + 2)) != rows ||
        static_cast<std::int32_t>(readBe32(header + 6)) != columns)
        return kOtherDimensions;
    const auto scale = static_cast<std::int32_t>(readBe32(header + 10));
    const auto origin = static_cast<std::int64_t>(readBe64(header + 14));
    const int planes[3] = {header[22], header[23], header[24]};
    for (const int count : planes)
        if (count > kMaxBitPlanes) return kBadPlaneCount;

    // The quadrants: rows and columns split at their halves rounded up; the
    // two mixed quadrants share a plane count.
    const std::size_t rows0 = (height + 1) / 2, rows1 = height / 2;
    const std::size_t columns0 = (width + 1) / 2, columns1 = width / 2;
    std::vector<std::int64_t> a(out.size(), 0);
    const std::size_t codeBytes = std::max<std::size_t>(1, ((rows0 + 1) / 2) * ((columns0 + 1) / 2));
    std::vector<std::uint8_t> codes(2 * codeBytes);
    BitReader bits(in.subspan(kHeaderBytes));
    struct Quadrant {
        std::size_t offset, rows, columns;
        int planes;
    };
    const Quadrant quadrants[4] = {{0, rows0, columns0, planes[0]},
                                   {columns0, rows0, columns1, planes[1]},
                                   {width * rows0, rows1, columns0, planes[1]},
                                   {width * rows0 + columns0, rows1, columns1, planes[2]}};
    for (const Quadrant& q : quadrants) {
        // An empty quadrant's planes are read but set nothing, and its
        // offset may lie past the tile.
        const std::size_t offset = q.rows == 0 || q.columns == 0 ? 0 : q.offset;
        if (const Fault fault = decodeQuadrant(bits, a.data() + offset, width, q.rows, q.columns, q.planes,
                                               codes.data(), codes.data() + codeBytes))
            return fault;
    }
    const std::uint32_t endCode = bits.take(4);
    if (bits.overran()) return kEndsEarly;
    if (endCode != 0) return kNoEndCode;

    bits.alignToByte();
    bits.applySigns(a);
    if (bits.overran()) return kEndsEarly;
    a[0] = origin;

    // Undigitizing: every coefficient, the origin included, was divided by
    // the scale when it was above 1.
    const std::int64_t factor = scale > 1 ? scale : 1;
    const std::int64_t bound = kMaxCoefficient / factor;
    for (std::int64_t& value : a) {
        if (value > bound || value < -bound) return kBigCoefficient;
        value *= factor;
    }

    // A row for the rows' unshuffling, a strip of columns for the columns'
    // (no more values than the tile has).
    std::vector<std::int64_t> scratch(std::max(width, std::min(kStrip, width) * height));
    invert(a.data(), height, width, smooth ? scale >> 1 : 0, scratch.data());

    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k] < std::numeric_limits<std::int32_t>::min() ||
            a[k] > std::numeric_limits<std::int32_t>::max())
            return kBigValue;
        out[k] = static_cast<std::int32_t>(a[k]);
    }
    return nullptr;
}

}  // namespace fitshost::tiles
