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
#include "fitshost/archive/tiles/Codecs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace fitshost::tiles {
namespace {

constexpr Fault kBadTile = "HCOMPRESS tile size differs from its output";
constexpr Fault kNotHcompress = "not HCOMPRESS data";
constexpr Fault kEndsEarly = "HCOMPRESS data ends early";
constexpr Fault kOtherDimensions = "HCOMPRESS dimensions differ from the tile's";
constexpr Fault kBadPlaneCount = "HCOMPRESS bit-plane count out of range";
constexpr Fault kBadPlaneCode = "HCOMPRESS bit plane has an unknown format code";
constexpr Fault kNoEndCode = "HCOMPRESS end code missing";
constexpr Fault kBigCoefficient = "HCOMPRESS coefficient out of range";
constexpr Fault kBigValue = "HCOMPRESS value outside the 32-bit range";

constexpr std::size_t kHeaderBytes = 25;

// A magnitude is built of at most 63 planes, so that it and its negation
// are int64 values.
constexpr int kMaxBitPlanes = 63;

// Coefficients (after multiplying by the scale) beyond this cannot come from
// a tile of 32-bit values of fewer than 2^32 pixels: the first level's sums
// are below 2^33, and each further level at most doubles them, only where
// both sides still halve (fewer than 16 times); rounding and digitizing add
// less than 2^34. Within it the inverse's values stay below 3 times the
// bound and the smoothing's terms below 2^8 times it, inside int64.
constexpr std::int64_t kMaxCoefficient = std::int64_t{1} << 52;

std::uint32_t readBe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

std::uint64_t readBe64(const std::uint8_t* p) {
    return std::uint64_t{readBe32(p)} << 32 | std::uint64_t{readBe32(p + 4)};
}

// The number of halvings that bring n down to 1 (n rounded up to a power of
// two); 0 for 0 and 1.
int levelsFor(std::size_t n) {
    int levels = 0;
    while ((std::size_t{1} << levels) < n) ++levels;
    return levels;
}

// n / 2^k rounded up: a side of the transform `k` levels above the tile.
std::size_t halvedUp(std::size_t n, int k) { return (n + (std::size_t{1} << k) - 1) >> k; }

// One Huffman code of a 4-bit quadtree value, as it appears in the stream
// (most significant bit first), indexed by the stream's next six bits.
struct HuffmanEntry {
    std::uint8_t value;
    std::uint8_t length;
};

constexpr std::array<HuffmanEntry, 64> kHuffman = [] {
    struct Code {
        std::uint8_t value;
        std::uint8_t bits;
        std::uint8_t length;
    };
    constexpr Code codes[] = {{1, 0b000, 3},    {2, 0b001, 3},    {4, 0b010, 3},    {8, 0b011, 3},
                              {3, 0b1000, 4},   {5, 0b1001, 4},   {10, 0b1010, 4},  {12, 0b1011, 4},
                              {15, 0b1100, 4},  {6, 0b11010, 5},  {7, 0b11011, 5},  {9, 0b11100, 5},
                              {11, 0b11101, 5}, {13, 0b11110, 5}, {0, 0b111110, 6}, {14, 0b111111, 6}};
    std::array<HuffmanEntry, 64> table{};
    for (const Code& code : codes) {
        const int spare = 6 - code.length;
        for (int low = 0; low < (1 << spare); ++low)
            table[std::size_t((code.bits << spare) | low)] = {code.value, code.length};
    }
    return table;
}();

// Bits of `in`, most significant first. Past the end it yields zeros and
// remembers that it did, so that loops bounded by the tile run on and the
// caller asks overran() where a fault may be reported.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> in) : next_(in.data()), end_(in.data() + in.size()) {}

    // The next n bits, 1 <= n <= 32.
    std::uint32_t take(int n) {
        if (held_ < n) refill();
        const auto value = static_cast<std::uint32_t>(window_ >> (64 - n));
        window_ <<= n;
        held_ -= n;
        return value;
    }

    std::uint8_t huffman() {
        if (held_ < 6) refill();
        const HuffmanEntry entry = kHuffman[static_cast<std::size_t>(window_ >> 58)];
        window_ <<= entry.length;
        held_ -= entry.length;
        return entry.value;
    }

    // Negates each non-zero value whose sign bit, the next bit in turn, is
    // 1. Branch-free: the signs are as good as random.
    void applySigns(std::span<std::int64_t> values) {
        for (std::int64_t& value : values) {
            if (held_ == 0) refill();
            const int used = value != 0 ? 1 : 0;
            const std::int64_t negative = -static_cast<std::int64_t>((window_ >> 63) & std::uint64_t(used));
            value = (value ^ negative) - negative;
            window_ <<= used;
            held_ -= used;
        }
    }

    // Drops the rest of the byte the last bit came from.
    void alignToByte() {
        const int partial = held_ % 8;
        window_ <<= partial;
        held_ -= partial;
    }

    // Whether any bit taken so far lay past the end of `in`.
    [[nodiscard]] bool overran() const { return std::size_t(held_) < phantomBytes_ * 8; }

private:
    // Leaves at least 57 bits in the window.
    void refill() {
        if (end_ - next_ >= 8 && held_ <= 56) {
            const std::uint64_t bytes = readBe64(next_);
            const int taken = (64 - held_) / 8;
            const int used = held_ + 8 * taken;
            std::uint64_t fresh = bytes >> held_;
            if (used < 64) fresh &= ~((std::uint64_t{1} << (64 - used)) - 1);
            window_ |= fresh;
            next_ += taken;
            held_ = used;
            return;
        }
        while (held_ <= 56) {
            std::uint64_t byte = 0;
            if (next_ != end_) {
                byte = *next_++;
            } else {
                ++phantomBytes_;
            }
            window_ |= byte << (56 - held_);
            held_ += 8;
        }
    }

    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t window_ = 0;  // the next `held_` bits, left-aligned
    int held_ = 0;
    std::size_t phantomBytes_ = 0;  // zero bytes appended past the end
};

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
void unshuffleRow(std::int64_t* values, std::size_t n, std::int64_t* scratch) {
    std::copy_n(values, n, scratch);
    const std::size_t half = (n + 1) / 2;
    for (std::size_t k = 0; k < half; ++k) values[2 * k] = scratch[k];
    for (std::size_t k = 0; k + half < n; ++k) values[2 * k + 1] = scratch[half + k];
}

// Columns unshuffled at a time, so that each row's part of them is moved
// whole rather than one value per row in turn.
constexpr std::size_t kStrip = 32;

// As unshuffleRow for the first `rows` values of each of the first
// `columns` columns (rows `stride` apart); `scratch` holds
// min(kStrip, columns) * rows values.
void unshuffleColumns(std::int64_t* a, std::size_t rows, std::size_t columns, std::size_t stride,
                      std::int64_t* scratch) {
    const std::size_t half = (rows + 1) / 2;
    for (std::size_t first = 0; first < columns; first += kStrip) {
        const std::size_t width = std::min(kStrip, columns - first);
        for (std::size_t r = 0; r < rows; ++r)
            std::copy_n(a + r * stride + first, width, scratch + r * width);
        for (std::size_t r = 0; r < half; ++r)
            std::copy_n(scratch + r * width, width, a + 2 * r * stride + first);
        for (std::size_t r = 0; r + half < rows; ++r)
            std::copy_n(scratch + (half + r) * width, width, a + (2 * r + 1) * stride + first);
    }
}

// x rounded to a multiple of `unit` (a power of two), halves away from zero.
std::int64_t roundToUnit(std::int64_t x, std::int64_t unit) {
    if (unit == 1) return x;
    const std::int64_t half = unit / 2;
    return (x + (x >= 0 ? half : half - 1)) & -unit;
}

std::int64_t clampTo(std::int64_t x, std::int64_t low, std::int64_t high) {
    return std::max(std::min(x, high), low);
}

// Smooths the differences of one level (rows x columns of the tile's first
// values, rows `stride` apart) before it is inverted: each x difference, y
// difference and cross term moves toward the slope its neighbours' sums
// suggest, kept monotonic and by at most `limit` (half the digitizing
// scale, what rounding may have lost). Blocks on the level's edges keep
// theirs. The x differences are adjusted first, then the y differences,
// then the cross terms, which use both.
void smoothLevel(std::int64_t* a, std::size_t rows, std::size_t columns, std::size_t stride,
                 std::int64_t limit) {
    const std::size_t across = 2 * stride;
    for (std::size_t r = 2; r + 2 < rows; r += 2) {
        for (std::size_t c = 0; c < columns; c += 2) {
            const std::size_t at = r * stride + c;
            const std::int64_t before = a[at - across], here = a[at], after = a[at + across];
            const std::int64_t most = std::max(std::min(after - here, here - before), std::int64_t{0}) * 4;
            const std::int64_t least = std::min(std::max(after - here, here - before), std::int64_t{0}) * 4;
            if (least < most) {
                const std::int64_t slope = clampTo(after - before, least, most);
                a[at + stride] += clampTo((slope - a[at + stride] * 8) / 8, -limit, limit);
            }
        }
    }
    for (std::size_t r = 0; r < rows; r += 2) {
        for (std::size_t c = 2; c + 2 < columns; c += 2) {
            const std::size_t at = r * stride + c;
            const std::int64_t before = a[at - 2], here = a[at], after = a[at + 2];
            const std::int64_t most = std::max(std::min(after - here, here - before), std::int64_t{0}) * 4;
            const std::int64_t least = std::min(std::max(after - here, here - before), std::int64_t{0}) * 4;
            if (least < most) {
                const std::int64_t slope = clampTo(after - before, least, most);
                a[at + 1] += clampTo((slope - a[at + 1] * 8) / 8, -limit, limit);
            }
        }
    }
    const std::int64_t zero = 0;
    for (std::size_t r = 2; r + 2 < rows; r += 2) {
        for (std::size_t c = 2; c + 2 < columns; c += 2) {
            const std::size_t at = r * stride + c;
            const std::int64_t here = a[at];
            const std::int64_t lowLow = a[at - across - 2], highLow = a[at + across - 2];
            const std::int64_t lowHigh = a[at - across + 2], highHigh = a[at + across + 2];
            const std::int64_t x2 = a[at + stride] * 2, y2 = a[at + 1] * 2;
            const std::int64_t most = std::min(std::min(std::max(highHigh - here, zero) - x2 - y2,
                                                        std::max(here - highLow, zero) + x2 - y2),
                                               std::min(std::max(here - lowHigh, zero) - x2 + y2,
                                                        std::max(lowLow - here, zero) + x2 + y2)) *
                                      16;
            const std::int64_t least = std::max(std::max(std::min(highHigh - here, zero) - x2 - y2,
                                                         std::min(here - highLow, zero) + x2 - y2),
                                                std::max(std::min(here - lowHigh, zero) - x2 + y2,
                                                         std::min(lowLow - here, zero) + x2 + y2)) *
                                       16;
            if (least < most) {
                const std::int64_t cross = clampTo(highHigh + lowLow - lowHigh - highLow, least, most);
                a[at + stride + 1] += clampTo((cross - a[at + stride + 1] * 64) / 64, -limit, limit);
            }
        }
    }
}

// Inverts the H-transform of a rows x columns tile in place. Level k turns
// each 2 x 2 block of sum, x difference, y difference and cross term into
// four values: the differences rounded to the precision the forward
// transform kept at that level, their low bits carried into the sum, and
// the sums and differences halved (quartered at the last level).
void invert(std::int64_t* a, std::size_t rows, std::size_t columns, std::int64_t smoothLimit,
            std::int64_t* scratch) {
    const int levels = levelsFor(std::max(rows, columns));
    if (levels == 0) return;  // a single value is its own transform
    a[0] = roundToUnit(a[0], std::int64_t{1} << (levels + 1));
    for (int k = levels - 1; k >= 0; --k) {
        const std::size_t topRows = halvedUp(rows, k);
        const std::size_t topColumns = halvedUp(columns, k);
        for (std::size_t r = 0; r < topRows; ++r) unshuffleRow(a + r * columns, topColumns, scratch);
        unshuffleColumns(a, topRows, topColumns, columns, scratch);
        if (smoothLimit > 0) smoothLevel(a, topRows, topColumns, columns, smoothLimit);

        const std::int64_t bit0 = std::int64_t{1} << k;
        const std::int64_t bit1 = bit0 << 1;
        const int shift = k == 0 ? 2 : 1;
        std::size_t r = 0;
        for (; r + 1 < topRows; r += 2) {
            std::int64_t* top = a + r * columns;
            std::int64_t* bottom = top + columns;
            std::size_t c = 0;
            for (; c + 1 < topColumns; c += 2) {
                std::int64_t h0 = top[c];
                std::int64_t hx = roundToUnit(bottom[c], bit1);
                std::int64_t hy = roundToUnit(top[c + 1], bit1);
                const std::int64_t hc = roundToUnit(bottom[c + 1], bit0);
                const std::int64_t low0 = hc & bit0;
                hx = hx >= 0 ? hx - low0 : hx + low0;
                hy = hy >= 0 ? hy - low0 : hy + low0;
                const std::int64_t low1 = (hc ^ hx ^ hy) & bit1;
                h0 = h0 >= 0 ? h0 + low0 - low1 : h0 + (low0 == 0 ? low1 : low0 - low1);
                bottom[c + 1] = (h0 + hx + hy + hc) >> shift;
                bottom[c] = (h0 + hx - hy - hc) >> shift;
                top[c + 1] = (h0 - hx + hy - hc) >> shift;
                top[c] = (h0 - hx - hy + hc) >> shift;
            }
            if (c < topColumns) {
                std::int64_t h0 = top[c];
                const std::int64_t hx = roundToUnit(bottom[c], bit1);
                const std::int64_t low1 = hx & bit1;
                h0 = h0 >= 0 ? h0 - low1 : h0 + low1;
                bottom[c] = (h0 + hx) >> shift;
                top[c] = (h0 - hx) >> shift;
            }
        }
        if (r < topRows) {
            std::int64_t* top = a + r * columns;
            std::size_t c = 0;
            for (; c + 1 < topColumns; c += 2) {
                std::int64_t h0 = top[c];
                const std::int64_t hy = roundToUnit(top[c + 1], bit1);
                const std::int64_t low1 = hy & bit1;
                h0 = h0 >= 0 ? h0 - low1 : h0 + low1;
                top[c + 1] = (h0 + hy) >> shift;
                top[c] = (h0 - hy) >> shift;
            }
            if (c < topColumns) top[c] >>= shift;
        }
    }
}

}  // namespace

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
