// RICE_1 tiles: the first value raw, then blocks of Rice-coded differences,
// each block opening with its FS code. The bit stream is read through a
// 64-bit buffer so that a value costs one refill, one leading-zero count
// and a few shifts; every byte read is checked against the input's end.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "fitshost/archive/tiles/Codecs.hpp"

namespace fitshost::tiles {

namespace {

constexpr Fault kEndsEarly = "Rice data ends early";
constexpr Fault kTooWide = "Rice difference is wider than its values";

// Bits of the stream, most significant first. `bits` holds the next
// `count` stream bits at its top; the bits below them are zero or the
// stream's own following bits (a wide refill may load bytes it does not
// count yet, and loading them again ORs in the same bits).
class BitReader {
public:
    BitReader(const std::uint8_t* begin, const std::uint8_t* end) noexcept : next_(begin), end_(end) {}

    // Tops the buffer up to at least 56 bits, or to all the input holds.
    void refill() noexcept {
        if (end_ - next_ >= 8 && count_ < 64) {
            std::uint64_t word = 0;
            for (int i = 0; i < 8; ++i) word = word << 8 | next_[i];
            bits_ |= word >> count_;
            const int bytes = (63 - count_) >> 3;
            next_ += bytes;
            count_ += bytes * 8;
            return;
        }
        while (count_ <= 56 && next_ != end_) {
            bits_ |= std::uint64_t{*next_++} << (56 - count_);
            count_ += 8;
        }
    }

    int count() const noexcept { return count_; }
    std::uint64_t bits() const noexcept { return bits_; }

    // The next n bits (0 <= n <= count() and n <= 32) as a number.
    std::uint32_t take(int n) noexcept {
        // Two shifts, so that n = 0 gives 0 without a shift by 64.
        const auto value = static_cast<std::uint32_t>((bits_ >> 1) >> (63 - n));
        skip(n);
        return value;
    }

    // Drops n bits (0 <= n <= count()).
    void skip(int n) noexcept {
        bits_ = n == 64 ? 0 : bits_ << n;
        count_ -= n;
    }

private:
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t bits_ = 0;
    int count_ = 0;
};

// The parameters of one value width.
template <int Bytepix>
struct Width {
    static constexpr int kBits = 8 * Bytepix;
    static constexpr int kFsBits = Bytepix == 1 ? 3 : Bytepix == 2 ? 4 : 5;
    static constexpr int kFsMax = Bytepix == 1 ? 6 : Bytepix == 2 ? 14 : 25;
    static constexpr std::uint64_t kMappedMax = (std::uint64_t{1} << kBits) - 1;

    // A running sum (kept modulo 2^32) as a value of this width: unsigned
    // for bytes, signed otherwise.
    static std::int32_t value(std::uint32_t sum) noexcept {
        if constexpr (Bytepix == 1) return static_cast<std::int32_t>(sum & 0xFF);
        if constexpr (Bytepix == 2) return static_cast<std::int16_t>(static_cast<std::uint16_t>(sum));
        return static_cast<std::int32_t>(sum);
    }
};

// A mapped difference back to the signed difference it stands for, as a
// 32-bit pattern to add modulo 2^32.
inline std::uint32_t unmap(std::uint64_t mapped) noexcept {
    const auto m = static_cast<std::uint32_t>(mapped);
    return (m & 1) ? ~(m >> 1) : (m >> 1);
}

// The high part of one Rice code word: the zeros before the next 1 bit,
// with that 1 consumed. A run longer than `limit` is refused as soon as it
// is seen, so a hostile stream of zeros costs no more than its length and
// the count never overflows.
inline Fault readUnary(BitReader& reader, std::uint64_t limit, std::uint64_t& zeros) noexcept {
    zeros = 0;
    for (;;) {
        reader.refill();
        if (reader.count() == 0) return kEndsEarly;
        const int lead = std::countl_zero(reader.bits());
        if (lead < reader.count()) {
            zeros += static_cast<std::uint64_t>(lead);
            reader.skip(lead + 1);
            return zeros <= limit ? nullptr : kTooWide;
        }
        zeros += static_cast<std::uint64_t>(reader.count());
        if (zeros > limit) return kTooWide;
        reader.skip(reader.count());
    }
}

template <int Bytepix>
Fault decode(std::span<const std::uint8_t> in, std::size_t blockSize, std::span<std::int32_t> out) noexcept {
    using W = Width<Bytepix>;
    if (out.empty()) return nullptr;
    if (in.size() < Bytepix) return kEndsEarly;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < Bytepix; ++i) sum = sum << 8 | in[i];

    BitReader reader(in.data() + Bytepix, in.data() + in.size());
    std::int32_t* dst = out.data();
    std::int32_t* const end = dst + out.size();
    while (dst != end) {
        std::int32_t* const blockEnd = dst + std::min(blockSize, static_cast<std::size_t>(end - dst));
        reader.refill();
        if (reader.count() < W::kFsBits) return kEndsEarly;
        const int code = static_cast<int>(reader.take(W::kFsBits));
        if (code == 0) {
            // Every difference of the block is zero.
            std::fill(dst, blockEnd, W::value(sum));
            dst = blockEnd;
        } else if (code == W::kFsMax + 1) {
            // High entropy: each mapped difference stored in kBits bits.
            for (; dst != blockEnd; ++dst) {
                reader.refill();
                if (reader.count() < W::kBits) return kEndsEarly;
                sum += unmap(reader.take(W::kBits));
                *dst = W::value(sum);
            }
        } else if (code > W::kFsMax + 1) {
            return "Rice block has an FS code above the largest";
        } else {
            const int fs = code - 1;
            // The largest high part a mapped difference of kBits bits can have.
            const std::uint64_t highMax = W::kMappedMax >> fs;
            for (; dst != blockEnd; ++dst) {
                reader.refill();
                const int lead = std::countl_zero(reader.bits());
                std::uint64_t high = 0;
                std::uint32_t low = 0;
                if (lead + 1 + fs <= reader.count()) {
                    // The whole code word is in the buffer: the common case.
                    high = static_cast<std::uint64_t>(lead);
                    reader.skip(lead + 1);
                    low = reader.take(fs);
                    if (high > highMax) return kTooWide;
                } else {
                    if (const Fault fault = readUnary(reader, highMax, high)) return fault;
                    reader.refill();
                    if (reader.count() < fs) return kEndsEarly;
                    low = reader.take(fs);
                }
                sum += unmap(high << fs | low);
                *dst = W::value(sum);
            }
        }
    }
    return nullptr;
}

}  // namespace

Fault decodeRice(std::span<const std::uint8_t> in, int bytepix, int blockSize,
                 std::span<std::int32_t> out) noexcept {
    if (bytepix != 1 && bytepix != 2 && bytepix != 4) return "Rice BYTEPIX must be 1, 2 or 4";
    if (blockSize < 1) return "Rice BLOCKSIZE must be at least 1";
    const auto block = static_cast<std::size_t>(blockSize);
    if (bytepix == 1) return decode<1>(in, block, out);
    if (bytepix == 2) return decode<2>(in, block, out);
    return decode<4>(in, block, out);
}

}  // namespace fitshost::tiles
