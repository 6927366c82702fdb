// HCOMPRESS_1's bit planes: each quadrant's magnitudes, plane by plane,
// coded directly or as a quadtree of Huffman-coded nybbles.
#include "fitshost/archive/tiles/HcompressParts.hpp"

#include <algorithm>
#include <vector>

namespace fitshost::tiles::hcompress {
namespace {

// Sets bit `plane` of the quadrant's pixels from its 4-bit codes, one per
// 2 x 2 block (rows (rows+1)/2 of (columns+1)/2 codes): bit 3 is the
// block's top left, 2 its top right, 1 its bottom left, 0 its bottom right.
// Halves of blocks past the quadrant's edge are dropped.
void insertPlane(const std::uint8_t* codes, std::size_t rows, std::size_t columns, std::int64_t* quadrant,
                 std::size_t stride, int plane) {
    const std::size_t codeColumns = (columns + 1) / 2;
    const std::size_t fullPairs = columns / 2;
    // Every code is applied, zeros included: the planes' low bits are close
    // to random, and a branch on them costs more than the stores. A code's
    // two high bits are its top pair, its two low bits its bottom pair.
    const std::int64_t bit = std::int64_t{1} << plane;
    const std::int64_t left[4] = {0, 0, bit, bit};
    const std::int64_t right[4] = {0, bit, 0, bit};
    for (std::size_t r = 0; r < rows; r += 2) {
        const std::uint8_t* line = codes + (r / 2) * codeColumns;
        std::int64_t* top = quadrant + r * stride;
        if (r + 1 < rows) {
            std::int64_t* bottom = top + stride;
            for (std::size_t c = 0; c < fullPairs; ++c) {
                const unsigned high = line[c] >> 2, low = line[c] & 3u;
                top[2 * c] |= left[high];
                top[2 * c + 1] |= right[high];
                bottom[2 * c] |= left[low];
                bottom[2 * c + 1] |= right[low];
            }
            if (columns % 2 != 0) {
                top[2 * fullPairs] |= left[line[fullPairs] >> 2];
                bottom[2 * fullPairs] |= left[line[fullPairs] & 3u];
            }
        } else {
            for (std::size_t c = 0; c < fullPairs; ++c) {
                top[2 * c] |= left[line[c] >> 2];
                top[2 * c + 1] |= right[line[c] >> 2];
            }
            if (columns % 2 != 0) top[2 * fullPairs] |= left[line[fullPairs] >> 2];
        }
    }
}

}  // namespace

// Decodes the magnitudes of one quadrant of rows x columns coefficients
// (either may be 0) into `quadrant`, whose rows are `stride` apart and
// which holds zeros. `current` and `next` hold at least
// max(1, ((rows+1)/2) * ((columns+1)/2)) bytes each.
//
// Each plane opens with a nybble: 0 for its 2 x 2 codes written directly,
// 0xF for a quadtree. The quadtree starts from one code for the whole
// quadrant; each level splits every code into its four bits, and each 1 bit
// is replaced by the next code read, the level's places taken from last to
// first.
Fault decodeQuadrant(BitReader& bits, std::int64_t* quadrant, std::size_t stride, std::size_t rows,
                     std::size_t columns, int planes, std::uint8_t* current, std::uint8_t* next) {
    const std::size_t codeCount = ((rows + 1) / 2) * ((columns + 1) / 2);
    const int levels = levelsFor(std::max(rows, columns));
    for (int plane = planes - 1; plane >= 0; --plane) {
        const std::uint32_t format = bits.take(4);
        std::uint8_t* codes = current;
        if (format == 0) {
            for (std::size_t k = 0; k < codeCount; ++k) codes[k] = static_cast<std::uint8_t>(bits.take(4));
        } else if (format == 0xF) {
            std::uint8_t* spare = next;
            codes[0] = bits.huffman();
            for (int level = 1; level < levels; ++level) {
                const std::size_t levelRows = halvedUp(rows, levels - level);
                const std::size_t levelColumns = halvedUp(columns, levels - level);
                const std::size_t parentColumns = (levelColumns + 1) / 2;
                for (std::size_t r = 0; r < levelRows; ++r) {
                    const std::uint8_t* parent = codes + (r / 2) * parentColumns;
                    std::uint8_t* child = spare + r * levelColumns;
                    const int left = r % 2 == 0 ? 3 : 1;
                    std::size_t c = 0;
                    for (; c + 1 < levelColumns; c += 2) {
                        child[c] = static_cast<std::uint8_t>((parent[c / 2] >> left) & 1);
                        child[c + 1] = static_cast<std::uint8_t>((parent[c / 2] >> (left - 1)) & 1);
                    }
                    if (c < levelColumns) child[c] = static_cast<std::uint8_t>((parent[c / 2] >> left) & 1);
                }
                for (std::size_t k = levelRows * levelColumns; k-- > 0;)
                    if (spare[k] != 0) spare[k] = bits.huffman();
                std::swap(codes, spare);
            }
        } else {
            // The code's last bits may be the zeros read past the end.
            return bits.overran() ? kEndsEarly : kBadPlaneCode;
        }
        if (bits.overran()) return kEndsEarly;
        insertPlane(codes, rows, columns, quadrant, stride, plane);
    }
    return nullptr;
}

// Moves the first n values of a row from the order "first (n+1)/2, then
// the rest" to "alternately one of each", as each level of the inverse
// needs.

}  // namespace fitshost::tiles::hcompress
