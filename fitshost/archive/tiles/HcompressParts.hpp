// HCOMPRESS_1's parts, shared by its files: the stream's limits and
// faults, the bit reader, the bit planes (HcompressPlanes.cpp) and the
// inverse H-transform (HcompressInverse.cpp). Private to the decoder.
#pragma once

#include "fitshost/archive/tiles/Codecs.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fitshost::tiles::hcompress {

inline constexpr Fault kBadTile = "HCOMPRESS tile size differs from its output";
inline constexpr Fault kNotHcompress = "not HCOMPRESS data";
inline constexpr Fault kEndsEarly = "HCOMPRESS data ends early";
inline constexpr Fault kOtherDimensions = "HCOMPRESS dimensions differ from the tile's";
inline constexpr Fault kBadPlaneCount = "HCOMPRESS bit-plane count out of range";
inline constexpr Fault kBadPlaneCode = "HCOMPRESS bit plane has an unknown format code";
inline constexpr Fault kNoEndCode = "HCOMPRESS end code missing";
inline constexpr Fault kBigCoefficient = "HCOMPRESS coefficient out of range";
inline constexpr Fault kBigValue = "HCOMPRESS value outside the 32-bit range";

inline constexpr std::size_t kHeaderBytes = 25;

// A magnitude is built of at most 63 planes, so that it and its negation
// are int64 values.
inline constexpr int kMaxBitPlanes = 63;

// Coefficients (after multiplying by the scale) beyond this cannot come from
// a tile of 32-bit values of fewer than 2^32 pixels: the first level's sums
// are below 2^33, and each further level at most doubles them, only where
// both sides still halve (fewer than 16 times); rounding and digitizing add
// less than 2^34. Within it the inverse's values stay below 3 times the
// bound and the smoothing's terms below 2^8 times it, inside int64.
inline constexpr std::int64_t kMaxCoefficient = std::int64_t{1} << 52;

inline std::uint32_t readBe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

inline std::uint64_t readBe64(const std::uint8_t* p) {
    return std::uint64_t{readBe32(p)} << 32 | std::uint64_t{readBe32(p + 4)};
}

// The number of halvings that bring n down to 1 (n rounded up to a power of
// two); 0 for 0 and 1.
inline int levelsFor(std::size_t n) {
    int levels = 0;
    while ((std::size_t{1} << levels) < n) ++levels;
    return levels;
}

// n / 2^k rounded up: a side of the transform `k` levels above the tile.
inline std::size_t halvedUp(std::size_t n, int k) { return (n + (std::size_t{1} << k) - 1) >> k; }

// One Huffman code of a 4-bit quadtree value, as it appears in the stream
// (most significant bit first), indexed by the stream's next six bits.
struct HuffmanEntry {
    std::uint8_t value;
    std::uint8_t length;
};

inline constexpr std::array<HuffmanEntry, 64> kHuffman = [] {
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
                     std::size_t columns, int planes, std::uint8_t* current, std::uint8_t* next);

// Inverts the H-transform of a rows x columns tile in place. Level k turns
// each 2 x 2 block of sum, x difference, y difference and cross term into
// four values: the differences rounded to the precision the forward
// transform kept at that level, their low bits carried into the sum, and
// the sums and differences halved (quartered at the last level).
void invert(std::int64_t* a, std::size_t rows, std::size_t columns, std::int64_t smoothLimit,
            std::int64_t* scratch);

// Columns unshuffled at a time, so that each row's part of them is moved
// whole rather than one value per row in turn.
inline constexpr std::size_t kStrip = 32;

}  // namespace fitshost::tiles::hcompress
