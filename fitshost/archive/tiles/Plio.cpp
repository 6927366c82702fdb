// PLIO_1 tiles: IRAF's line lists, a header and then instructions that
// write runs of zeros and of a current "high value" into the tile. Words
// are read only within both the input and the length the header declares.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fitshost/archive/tiles/Codecs.hpp"

namespace fitshost::tiles {

namespace {

// The tile being written: runs are cut at its end, so a list that covers
// more pixels than the tile loses the excess.
class TileWriter {
public:
    explicit TileWriter(std::span<std::int32_t> out) noexcept : out_(out) {}

    bool full() const noexcept { return next_ == out_.size(); }
    std::size_t written() const noexcept { return next_; }

    void zeros(std::size_t count) noexcept { run(0, count); }

    // False when a pixel of the run would land in the tile with a value
    // outside the 32-bit range.
    [[nodiscard]] bool values(std::int64_t value, std::size_t count) noexcept {
        const std::size_t kept = std::min(count, out_.size() - next_);
        if (kept == 0) return true;
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max())
            return false;
        run(static_cast<std::int32_t>(value), kept);
        return true;
    }

private:
    void run(std::int32_t value, std::size_t count) noexcept {
        const std::size_t kept = std::min(count, out_.size() - next_);
        std::fill_n(out_.data() + next_, kept, value);
        next_ += kept;
    }

    std::span<std::int32_t> out_;
    std::size_t next_ = 0;
};

}  // namespace

Fault decodePlio(std::span<const std::uint8_t> in, std::span<std::int32_t> out) noexcept {
    const std::size_t words = in.size() / 2;
    // Word `number` of the list, counted from 1 as the list's own offsets
    // are; callers keep number within 1..words.
    const auto word = [in](std::size_t number) noexcept {
        const std::size_t at = 2 * (number - 1);
        return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
    };
    const auto signedWord = [&word](std::size_t number) noexcept {
        return std::int64_t{static_cast<std::int16_t>(word(number))};
    };

    // Word 3 positive: the old header, three words, word 3 the list's
    // length. Otherwise word 2 is the header's length and words 4 and 5 the
    // list's, in 15-bit halves. Lengths count the header's words too.
    if (words < 3) return "PLIO list header is cut short";
    std::int64_t length = 0;
    std::size_t first = 0;
    if (signedWord(3) > 0) {
        length = signedWord(3);
        first = 4;
    } else {
        if (words < 5) return "PLIO list header is cut short";
        // A header shorter than the words it is read from is no header.
        if (signedWord(2) < 5) return "PLIO list header is shorter than its fields";
        length = signedWord(5) * 32768 + signedWord(4);
        first = static_cast<std::size_t>(signedWord(2)) + 1;
    }
    if (length < static_cast<std::int64_t>(first) - 1) return "PLIO list is shorter than its header";
    if (length > static_cast<std::int64_t>(words)) return "PLIO list is longer than its data";
    const auto last = static_cast<std::size_t>(length);

    constexpr Fault kOutOfRange = "PLIO value is outside the 32-bit range";
    // The high value. A list is shorter than 2^30 words and each word moves
    // it by less than 2^12 (or sets it below 2^27), so 64 bits never
    // overflow; only the values that reach the tile are range-checked.
    std::int64_t high = 1;
    TileWriter tile(out);
    for (std::size_t at = first; at <= last && !tile.full(); ++at) {
        const std::uint16_t instruction = word(at);
        const std::size_t count = instruction & 0xFFFu;
        const auto data = static_cast<std::int64_t>(count);
        switch (instruction >> 12) {
            case 0: tile.zeros(count); break;
            case 1:
                // Sets the high value from this word's data (low 12 bits)
                // and the next word (high bits, signed).
                if (at == last) return "PLIO list ends inside an instruction";
                ++at;
                high = signedWord(at) * 4096 + data;
                break;
            case 2: high += data; break;
            case 3: high -= data; break;
            case 4:
                if (!tile.values(high, count)) return kOutOfRange;
                break;
            case 5:
                // count - 1 zeros, then one high value; a count of 0 writes
                // nothing.
                if (count == 0) break;
                tile.zeros(count - 1);
                if (!tile.values(high, 1)) return kOutOfRange;
                break;
            case 6:
                high += data;
                if (!tile.values(high, 1)) return kOutOfRange;
                break;
            case 7:
                high -= data;
                if (!tile.values(high, 1)) return kOutOfRange;
                break;
            default: return "PLIO list holds an unknown instruction";
        }
    }
    // A list may stop before the tile ends; the rest of the tile is 0.
    tile.zeros(out.size() - tile.written());
    return nullptr;
}

}  // namespace fitshost::tiles
