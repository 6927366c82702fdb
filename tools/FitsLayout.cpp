/*
 * Finds the header-and-data units of a FITS file held in memory and writes a chosen one out as a
 * file of its own. fitsUnits walks from offset 0: it checks a unit's first card, reads cards up to
 * END, works out the data size from the size keywords and steps over the padded data. Damage ends
 * the walk without an exception, so callers get the units found so far. Sizes are whatever the
 * file declares, hence the overflow checks and the kUnknown marker, which writeUnitAsPrimary cuts
 * to the bytes present.
 */
#include "tools/FitsLayout.hpp"

#include "Common/io/Card.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace fitstool {
namespace {

using fitsfilter::Card;
using fitsfilter::cardInteger;
using fitsfilter::cardIsTrue;
using fitsfilter::cardToken;
using fitsfilter::hasKeyword;
using fitsfilter::kBlockSize;
using fitsfilter::kCardSize;
namespace keyword = fitsfilter::keyword;

constexpr std::uint64_t kBlock = kBlockSize;
constexpr std::uint64_t kCard = kCardSize;
constexpr std::int32_t kMaxAxes = 999;

// An 8-byte keyword field, as hasKeyword compares it.
struct Field {
    char text[9];
};

Field field(const char* name)
{
    Field f{};
    std::snprintf(f.text, sizeof f.text, "%-8s", name);
    return f;
}

// Pads by hand because the number's length varies: "NAXIS" and 12 give "NAXIS12 ". Stem and number
// together must fit eight characters, as NAXIS999 just does.
Field numbered(const char* stem, std::int32_t n)
{
    Field f{};
    std::snprintf(f.text, sizeof f.text, "%s%d", stem, n);
    for (std::size_t i = std::strlen(f.text); i < 8; ++i) f.text[i] = ' ';
    f.text[8] = '\0';
    return f;
}

// The cards of one header, up to and without END.
struct Header {
    std::vector<Card> cards;

    // The first card wins when a keyword is repeated. The pointer leads into `cards`, so it lasts
    // only while that vector is unchanged.
    [[nodiscard]] const Card* find(const Field& f) const
    {
        for (const Card& c : cards) {
            if (hasKeyword(c, f.text)) return &c;
        }
        return nullptr;
    }
    // A missing card gives nothing rather than 0, so the caller picks the default: GCOUNT falls
    // back to 1, the other counts to 0.
    [[nodiscard]] std::optional<std::int32_t> integer(const Field& f) const
    {
        const Card* c = find(f);
        if (c == nullptr) return std::nullopt;
        return cardInteger(*c);
    }
    [[nodiscard]] bool isTrue(const Field& f) const
    {
        const Card* c = find(f);
        return c != nullptr && cardIsTrue(*c);
    }
    [[nodiscard]] std::string text(const Field& f) const
    {
        const Card* c = find(f);
        if (c == nullptr) return {};
        std::string_view v = cardToken(*c, "'");
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        // A value written with blanks before its quote.
        if (v.find_first_not_of(' ') == std::string_view::npos) v = cardToken(*c, " '");
        return std::string(v);
    }
};

// Reads the header that starts at `offset`: its cards, and the offset of
// the first block after the block holding END. Nothing when the file ends
// before END.
std::optional<Header> readHeader(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t& end)
{
    Header header;
    for (std::uint64_t at = offset; at + kCard <= file.size(); at += kCard) {
        Card card;
        std::memcpy(card.bytes, file.data() + at, kCard);
        if (hasKeyword(card, keyword::kEnd)) {
            // Units start on block boundaries, so the absolute position can be rounded. With
            // 2880-byte blocks, END at 2800 gives 2880 and END at 2880 gives 5760. The result lies
            // past the file's end when the last block is short.
            end = (at / kBlock + 1) * kBlock;
            return header;
        }
        header.cards.push_back(card);
    }
    return std::nullopt;
}

// The largest 64-bit value, so it fails the same bounds test in fitsUnits as a unit too big for
// the file.
constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// |bitpix| / 8 x the product of the axes; kUnknown when an axis is negative
// or the product leaves 64 bits.
std::uint64_t axesBytes(const Header& h, const char* stem, std::int32_t bitpix, std::int32_t naxis)
{
    if (naxis <= 0) return 0;
    // Negated in 64 bits, as the lowest 32-bit value has no positive counterpart. BITPIX -32 with
    // axes 100 and 50 gives 4 x 100 x 50 = 20000 bytes.
    std::uint64_t bytes = static_cast<std::uint64_t>(bitpix < 0 ? -std::int64_t{bitpix} : bitpix) / 8;
    for (std::int32_t i = 1; i <= std::min(naxis, kMaxAxes); ++i) {
        const std::int32_t n = h.integer(numbered(stem, i)).value_or(0);
        if (n < 0 || __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(n), &bytes)) return kUnknown;
    }
    return bytes;
}

} // namespace

std::vector<FitsUnit> fitsUnits(std::span<const std::uint8_t> file)
{
    std::vector<FitsUnit> units;
    std::uint64_t offset = 0;
    for (int index = 0; offset + kCard <= file.size(); ++index) {
        Card first;
        std::memcpy(first.bytes, file.data() + offset, kCard);
        const bool primary = index == 0;
        if (primary) {
            if (std::memcmp(first.bytes, "SIMPLE  = ", 10) != 0 || !cardIsTrue(first)) break;
        } else if (!hasKeyword(first, keyword::kXtension)) {
            break;
        }
        std::uint64_t dataOffset = 0;
        const std::optional<Header> header = readHeader(file, offset, dataOffset);
        if (!header) break;

        FitsUnit unit;
        unit.index = index;
        unit.headerOffset = offset;
        unit.dataOffset = dataOffset;
        unit.bitpix = header->integer(field("BITPIX")).value_or(0);
        unit.naxis = header->integer(field("NAXIS")).value_or(0);
        unit.extname = header->text(field("EXTNAME"));
        const std::uint64_t arrayBytes = axesBytes(*header, "NAXIS", unit.bitpix, unit.naxis);
        unit.imageBytes = arrayBytes;
        if (primary) {
            unit.kind = FitsUnit::Kind::Primary;
            unit.dataSize = arrayBytes;
        } else {
            const std::string_view type = cardToken(first, " '");
            const std::int32_t pcount = header->integer(field("PCOUNT")).value_or(0);
            const std::int32_t gcount = header->integer(field("GCOUNT")).value_or(1);
            // The stored size is (array + PCOUNT) x GCOUNT: a byte table of 16 x 100 with PCOUNT
            // 400 and GCOUNT 1 takes 2000 bytes.
            std::uint64_t size = arrayBytes;
            if (unit.naxis <= 0) {
                size = 0;
            } else if (size == kUnknown || pcount < 0 || gcount < 0 ||
                       __builtin_add_overflow(size, static_cast<std::uint64_t>(pcount), &size) ||
                       __builtin_mul_overflow(size, static_cast<std::uint64_t>(gcount), &size)) {
                size = kUnknown;
            }
            unit.dataSize = size;
            if (type.substr(0, 5) == "IMAGE") {
                unit.kind = FitsUnit::Kind::Image;
            } else if (type == "BINTABLE" && header->isTrue(field("ZIMAGE"))) {
                // From here bitpix, naxis and imageBytes describe the picture packed in the table.
                // dataSize keeps the value from the table's own keywords, since it locates the
                // next unit.
                unit.kind = FitsUnit::Kind::TileCompressed;
                unit.bitpix = header->integer(field("ZBITPIX")).value_or(0);
                unit.naxis = header->integer(field("ZNAXIS")).value_or(0);
                unit.imageBytes = axesBytes(*header, "ZNAXIS", unit.bitpix, unit.naxis);
            } else {
                unit.kind = FitsUnit::Kind::Other;
            }
        }
        units.push_back(unit);
        // A unit whose data is cut short is still listed, as the last one. Testing dataOffset
        // first keeps the subtraction from wrapping, and passing both tests bounds the rounding
        // below, where 2000 bytes become one block of 2880.
        if (dataOffset > file.size() || unit.dataSize > file.size() - dataOffset) break;
        offset = dataOffset + (unit.dataSize + kBlock - 1) / kBlock * kBlock;
    }
    return units;
}

namespace {

// The bytes [from, from + length) of `file`, cut at its end.
std::span<const std::uint8_t> slice(std::span<const std::uint8_t> file, std::uint64_t from, std::uint64_t length)
{
    if (from >= file.size()) return {};
    return file.subspan(static_cast<std::size_t>(from),
                        static_cast<std::size_t>(std::min<std::uint64_t>(length, file.size() - from)));
}

} // namespace

void writeUnitAsPrimary(std::span<const std::uint8_t> file, const FitsUnit& unit, bool withData,
                        const ByteSink& sink)
{
    const std::span<const std::uint8_t> header = slice(file, unit.headerOffset, unit.dataOffset - unit.headerOffset);
    if (unit.kind == FitsUnit::Kind::Primary) {
        sink(header.data(), header.size());
    } else {
        // The new card replaces XTENSION at the same length, so the header keeps its size and
        // block alignment. T stands in column 30, as fixed-format logical values do.
        std::string simple = "SIMPLE  =                    T";
        simple.resize(kCard, ' ');
        sink(reinterpret_cast<const std::uint8_t*>(simple.data()), simple.size());
        const auto rest = header.subspan(std::min<std::size_t>(kCard, header.size()));
        sink(rest.data(), rest.size());
    }
    if (!withData || unit.dataOffset >= file.size()) return;
    // Rounded up from what the file holds, which no declared size can make
    // wrap.
    const std::uint64_t length = std::min<std::uint64_t>(unit.dataSize, file.size() - unit.dataOffset);
    // Padding goes out too where the file has it: 20000 data bytes become 20160, or stay 20000 if
    // the file ends there.
    const std::span<const std::uint8_t> data = slice(file, unit.dataOffset, (length + kBlock - 1) / kBlock * kBlock);
    sink(data.data(), data.size());
}

} // namespace fitstool
