/*
 * Walks a FITS file from header to header and records for each unit where its header and data lie
 * and what picture it declares, then writes single units back out as files of their own.
 * fitsUnits() reads only header cards and steps over data by the declared sizes, ending at the
 * first thing it cannot follow. The resulting FitsUnit drives the rest: notAPicture() judges it,
 * writeTileImageHeader() and writeUnitAsPrimary() use its offsets to find the bytes again, so they
 * must be given the same file. Sizes are unsigned 64-bit, with the largest value standing for one
 * that cannot be computed.
 */
#include "fitshost/archive/FitsLayout.hpp"

#include "Common/io/Card.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace fitshost {
namespace {

using fitsfilter::Card;
using fitsfilter::cardInteger;
using fitsfilter::cardIsTrue;
using fitsfilter::cardToken;
using fitsfilter::hasKeyword;
using fitsfilter::kBlockSize;
using fitsfilter::kCardSize;
namespace keyword = fitsfilter::keyword;

// Held as 64-bit values so that the rounding of offsets and sizes is done in 64 bits.
constexpr std::uint64_t kBlock = kBlockSize;
constexpr std::uint64_t kCard = kCardSize;
constexpr std::int32_t kMaxAxes = 999;

// Larger than what any file has left, so the size test that ends the walk in fitsUnits() catches
// it without a case of its own.
constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// |bitpix| / 8 x the product of the axes; kUnknown when an axis is negative
// or the product leaves 64 bits.
std::uint64_t axesBytes(const HeaderCards& h, const char* stem, std::int32_t bitpix, std::int32_t naxis) {
    // No axes means no data, not a product of 1.
    if (naxis <= 0) return 0;
    // Widened before the negation, since the lowest 32-bit value has no positive counterpart.
    // BITPIX -32 gives 4, and axes of 100 and 50 then make 20000 bytes.
    std::uint64_t bytes = static_cast<std::uint64_t>(bitpix < 0 ? -std::int64_t{bitpix} : bitpix) / 8;
    for (std::int32_t i = 1; i <= std::min(naxis, kMaxAxes); ++i) {
        // A missing axis card counts as 0 and makes the product 0. The loop still goes on, so a
        // negative axis further along gives kUnknown.
        const std::int32_t n = h.integer(stem, i).value_or(0);
        // The sign is tested before the cast, which would turn a negative length into a huge one.
        if (n < 0 || __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(n), &bytes)) return kUnknown;
    }
    return bytes;
}

// The product of axes 3 to naxis, 1 without them; 0 when one is not
// positive, UINT64_MAX when the product leaves 64 bits.
std::uint64_t planesOf(const HeaderCards& h, const char* stem, std::int32_t naxis) {
    // The first two axes span one plane, so 100 x 50 x 3 has 3 planes, and a plain 2-D image has
    // 1.
    std::uint64_t planes = 1;
    for (std::int32_t i = 3; i <= std::min(naxis, kMaxAxes); ++i) {
        const std::int32_t n = h.integer(stem, i).value_or(0);
        if (n <= 0) return 0;
        if (__builtin_mul_overflow(planes, static_cast<std::uint64_t>(n), &planes)) return UINT64_MAX;
    }
    return planes;
}

// True when `keyword` is `stem` followed by one to three digits.
bool isNumbered(std::string_view keyword, std::string_view stem) {
    // At least one character must follow the stem, so NAXIS itself is not numbered but NAXIS1 and
    // NAXIS999 are.
    if (keyword.size() <= stem.size() || keyword.size() > stem.size() + 3 ||
        keyword.substr(0, stem.size()) != stem) {
        return false;
    }
    const std::string_view digits = keyword.substr(stem.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keywords that describe the table or the compression, or that the image
// header is given in their place: none of them is copied into the image's.
bool describesTheTable(std::string_view keyword) {
    // Matched whole. NAXIS and ZNAXIS stand here as well as among the stems below, because
    // isNumbered() turns down a stem without digits.
    static constexpr std::string_view kFixed[] = {
        "SIMPLE",  "XTENSION", "BITPIX",   "NAXIS",    "PCOUNT",   "GCOUNT",   "TFIELDS",  "THEAP",
        "EXTEND",  "CHECKSUM", "DATASUM",  "ZIMAGE",   "ZSIMPLE",  "ZTENSION", "ZEXTEND",  "ZBLOCKED",
        "ZPCOUNT", "ZGCOUNT",  "ZHECKSUM", "ZDATASUM", "ZCMPTYPE", "ZMASKCMP", "ZQUANTIZ", "ZDITHER0",
        "ZTHEAP",  "ZBITPIX",  "ZNAXIS",   "ZSCALE",   "ZZERO",    "ZBLANK"};
    static constexpr std::string_view kNumbered[] = {"NAXIS", "TTYPE", "TFORM", "TUNIT", "TDIM",
                                                     "TNULL", "TSCAL", "TZERO", "TDISP", "ZNAXIS",
                                                     "ZTILE", "ZNAME", "ZVAL"};
    return std::find(std::begin(kFixed), std::end(kFixed), keyword) != std::end(kFixed) ||
           std::any_of(std::begin(kNumbered), std::end(kNumbered),
                       [&](std::string_view stem) { return isNumbered(keyword, stem); });
}

// `card` with its keyword field (columns 1-8) replaced; the value and
// comment stay as they are.
Card renamed(const Card& card, const std::string& keyword) {
    Card out = card;
    // Without the blanks, writing NAXIS over ZNAXIS would leave NAXISS.
    std::memset(out.bytes, ' ', 8);
    std::memcpy(out.bytes, keyword.data(), std::min<std::size_t>(8, keyword.size()));
    return out;
}

// The keywords the walk over the units reads (fitsUnits): a header read for
// the walk keeps only these cards, so that neither its memory nor its time
// grows with the cards no one asks for (comments, history, world
// coordinates).
bool walkReads(const Card& card) {
    // A cheap first test on one letter, before the keyword is cut out and compared. Each name in
    // kNames needs its first letter here, or its cards are dropped unseen.
    switch (card.bytes[0]) {
        case 'B':
        case 'E':
        case 'G':
        case 'N':
        case 'P':
        case 'R':
        case 'Z': break;
        default: return false;
    }
    // A keyword that fitsUnits() asks the header for must be listed here; otherwise it reads as
    // missing. XTENSION is not needed, as the walk takes it from the unit's first card.
    static constexpr std::string_view kNames[] = {"BITPIX", "NAXIS",    "EXTNAME", "PCOUNT",
                                                  "GCOUNT", "GROUPS",   "ZIMAGE",  "ZBITPIX",
                                                  "ZNAXIS", "BAYERPAT", "ROWORDER"};
    const std::string_view keyword = keywordOf(card);
    return std::find(std::begin(kNames), std::end(kNames), keyword) != std::end(kNames) ||
           isNumbered(keyword, "NAXIS") || isNumbered(keyword, "ZNAXIS");
}

}  // namespace

bool isTopDown(const HeaderCards& header) {
    std::string order = header.text("ROWORDER");
    // The cast to unsigned char is required: std::toupper is undefined for negative values other
    // than EOF.
    for (char& c : order) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return order == "TOP-DOWN";
}

// Builds the header of the image held in a tile-compressed table: SIMPLE, then BITPIX, NAXIS and
// the axes in the order FITS demands, taken from their Z counterparts, then the table's other
// cards that do not describe the table. If the header cannot be read, only SIMPLE and END are
// written.
void writeTileImageHeader(std::span<const std::uint8_t> file, const FitsUnit& unit, const ByteSink& sink) {
    std::string out;
    auto emit = [&](const Card& card) { out.append(card.bytes, kCard); };
    Card simple;
    std::memset(simple.bytes, ' ', kCard);
    // The text is 30 characters long, which puts the T in column 30, where fixed format wants a
    // logical value. The rest of the card was blanked above.
    std::memcpy(simple.bytes, "SIMPLE  =                    T", 30);
    emit(simple);
    std::uint64_t end = 0;
    // Read again without the walkReads filter, because the cards the walk left out are the ones to
    // be copied here.
    if (const std::optional<HeaderCards> header =
            readHeaderCards(memoryReader(file), file.size(), unit.headerOffset, end)) {
        if (const Card* bitpix = header->find("ZBITPIX")) emit(renamed(*bitpix, "BITPIX"));
        if (const Card* naxis = header->find("ZNAXIS")) {
            emit(renamed(*naxis, "NAXIS"));
            for (std::int32_t i = 1; i <= std::min(cardInteger(*naxis), kMaxAxes); ++i) {
                // An axis whose card is missing is left out and the loop goes on with the next.
                if (const Card* axis = header->find("ZNAXIS", i)) {
                    emit(renamed(*axis, "NAXIS" + std::to_string(i)));
                }
            }
        }
        for (const Card& card : header->cards()) {
            if (!describesTheTable(keywordOf(card))) emit(card);
        }
    }
    out += "END";
    // END takes 3 characters, so the rest of its card is added as blanks.
    out.resize(out.size() + kCard - 3, ' ');
    // Rounds up to whole blocks of 2880 bytes: 36 cards fill one block exactly, 37 cards (2960
    // bytes) become 5760.
    out.resize((out.size() + kBlock - 1) / kBlock * kBlock, ' ');
    sink(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
}

// Gives the reason a unit is not shown as a picture, or an empty string when it is one. The first
// test that applies decides, so their order matters.
std::string notAPicture(const FitsUnit& unit, std::uint64_t fileSize) {
    // Axes that are negative or overflow, and a BITPIX that is no FITS type,
    // are faults of a picture's header: they stay pictures, refused when
    // read, with the reader's reason.
    if (unit.groups) return "random groups (parameters and arrays of a table, not an image)";
    // Must come before the size comparisons below, where kUnknown would be taken for a real byte
    // count.
    if (unit.imageBytes == kUnknown) return {};
    if (unit.naxis == 1) return "a 1-D array of " + std::to_string(unit.width) + " values";
    if (unit.imageBytes == 0) {
        const std::string stem = unit.kind == FitsUnit::Kind::TileCompressed ? "ZNAXIS" : "NAXIS";
        // The unit keeps only the first two axis lengths separately, so a zero further along, as
        // in 100 x 50 x 0, is reported as axis n.
        const std::string axis = unit.width == 0 ? "1" : unit.height == 0 ? "2" : "n";
        return "an empty image (" + stem + axis + " = 0)";
    }
    // Tile-compressed units are left out because their imageBytes is the expanded size, which the
    // file does not hold.
    if (unit.kind != FitsUnit::Kind::TileCompressed &&
        (unit.dataOffset > fileSize || unit.imageBytes > fileSize - unit.dataOffset)) {
        // Data that would start past the end of the file counts as 0 bytes held; a plain
        // subtraction would wrap.
        const std::uint64_t held = unit.dataOffset < fileSize ? fileSize - unit.dataOffset : 0;
        return "an image whose data is not in the file (its header declares " +
               std::to_string(unit.imageBytes) + " bytes, the file holds " + std::to_string(held) + ")";
    }
    return {};
}

std::vector<FitsUnit> fitsUnits(std::span<const std::uint8_t> file) {
    return fitsUnits(memoryReader(file), file.size());
}

// Returns the units found up to the first fault, without an error: a file that does not open with
// a true SIMPLE card gives an empty list, and a bad later header ends the list before it.
std::vector<FitsUnit> fitsUnits(const FileReader& read, std::uint64_t fileSize) {
    std::vector<FitsUnit> units;
    std::uint64_t offset = 0;
    // At least one whole card must remain, so trailing bytes shorter than a card end the walk.
    for (int index = 0; offset + kCard <= fileSize; ++index) {
        Card first;
        if (read(offset, reinterpret_cast<std::uint8_t*>(first.bytes), kCard) != kCard) break;
        const bool primary = index == 0;
        if (primary) {
            if (std::memcmp(first.bytes, "SIMPLE  = ", 10) != 0 || !cardIsTrue(first)) break;
        } else if (!hasKeyword(first, keyword::kXtension)) {
            break;
        }
        std::uint64_t dataOffset = 0;
        // Sets dataOffset, which the rest of the pass builds on, and keeps only the cards
        // walkReads() accepts.
        const std::optional<HeaderCards> header =
            readHeaderCards(read, fileSize, offset, dataOffset, walkReads);
        if (!header) break;

        FitsUnit unit;
        unit.index = index;
        unit.headerOffset = offset;
        unit.dataOffset = dataOffset;
        unit.bitpix = header->integer("BITPIX").value_or(0);
        unit.naxis = header->integer("NAXIS").value_or(0);
        // An axis beyond NAXIS is taken as 0, even if a card for it exists.
        unit.width = unit.naxis >= 1 ? header->integer("NAXIS1").value_or(0) : 0;
        unit.height = unit.naxis >= 2 ? header->integer("NAXIS2").value_or(0) : 0;
        unit.planes = planesOf(*header, "NAXIS", unit.naxis);
        unit.extname = header->text("EXTNAME");
        unit.mosaic = !header->text("BAYERPAT").empty();
        unit.groups = primary && header->isTrue("GROUPS");
        unit.topDown = isTopDown(*header);
        const std::uint64_t arrayBytes = axesBytes(*header, "NAXIS", unit.bitpix, unit.naxis);
        unit.imageBytes = arrayBytes;
        if (primary) {
            unit.kind = FitsUnit::Kind::Primary;
            unit.dataSize = arrayBytes;
        } else {
            const std::string_view type = cardToken(first, " '");
            const std::int32_t pcount = header->integer("PCOUNT").value_or(0);
            // A missing GCOUNT counts as one group; 0 would wipe out the size in the product
            // below.
            const std::int32_t gcount = header->integer("GCOUNT").value_or(1);
            std::uint64_t size = arrayBytes;
            // Without axes the unit has no data, whatever PCOUNT and GCOUNT say.
            if (unit.naxis <= 0) {
                size = 0;
            } else if (size == kUnknown || pcount < 0 || gcount < 0 ||
                       __builtin_add_overflow(size, static_cast<std::uint64_t>(pcount), &size) ||
                       __builtin_mul_overflow(size, static_cast<std::uint64_t>(gcount), &size)) {
                size = kUnknown;
            }
            // The size as stored in the file, heap included: a table of 100 rows of 16 bytes with
            // PCOUNT 500 takes 2100 bytes.
            unit.dataSize = size;
            if (type.substr(0, 5) == "IMAGE") {
                unit.kind = FitsUnit::Kind::Image;
            } else if (type == "BINTABLE" && header->isTrue("ZIMAGE")) {
                unit.kind = FitsUnit::Kind::TileCompressed;
                // The picture fields now describe the image inside the table, while dataSize stays
                // that of the table, since the walk has to step over the stored bytes.
                unit.bitpix = header->integer("ZBITPIX").value_or(0);
                unit.naxis = header->integer("ZNAXIS").value_or(0);
                unit.width = unit.naxis >= 1 ? header->integer("ZNAXIS1").value_or(0) : 0;
                unit.height = unit.naxis >= 2 ? header->integer("ZNAXIS2").value_or(0) : 0;
                unit.planes = planesOf(*header, "ZNAXIS", unit.naxis);
                unit.imageBytes = axesBytes(*header, "ZNAXIS", unit.bitpix, unit.naxis);
            } else {
                unit.kind = FitsUnit::Kind::Other;
            }
        }
        // Added before the size test, so a last unit whose data is cut short is still listed.
        units.push_back(unit);
        // Tested before the subtraction can wrap. It also bounds dataSize by the file, so the
        // rounding below works on a size the file really holds.
        if (dataOffset > fileSize || unit.dataSize > fileSize - dataOffset) break;
        // Data is padded to whole blocks, so 2100 bytes starting at 5760 put the next header at
        // 8640.
        offset = dataOffset + (unit.dataSize + kBlock - 1) / kBlock * kBlock;
    }
    return units;
}

namespace {

// The bytes [from, from + length) of `file`, cut at its end.
std::span<const std::uint8_t> slice(std::span<const std::uint8_t> file, std::uint64_t from,
                                    std::uint64_t length) {
    // Keeps the subtraction below from wrapping, and gives an empty span for an offset past the
    // end.
    if (from >= file.size()) return {};
    return file.subspan(static_cast<std::size_t>(from),
                        static_cast<std::size_t>(std::min<std::uint64_t>(length, file.size() - from)));
}

}  // namespace

// Writes one unit as a file of its own. A tile-compressed unit keeps its table form here; its
// picture's header comes from writeTileImageHeader().
void writeUnitAsPrimary(std::span<const std::uint8_t> file, const FitsUnit& unit, bool withData,
                        const ByteSink& sink) {
    const std::span<const std::uint8_t> header =
        slice(file, unit.headerOffset, unit.dataOffset - unit.headerOffset);
    if (unit.kind == FitsUnit::Kind::Primary) {
        sink(header.data(), header.size());
    } else {
        // Takes the place of the XTENSION card, which is the first of an extension. Both are one
        // card long, so the header keeps its length and its block padding.
        std::string simple = "SIMPLE  =                    T";
        simple.resize(kCard, ' ');
        sink(reinterpret_cast<const std::uint8_t*>(simple.data()), simple.size());
        // The minimum covers a header cut to less than one card, where subspan would otherwise
        // start past its end.
        const auto rest = header.subspan(std::min<std::size_t>(kCard, header.size()));
        sink(rest.data(), rest.size());
    }
    if (!withData || unit.dataOffset >= file.size()) return;
    // Rounded up from what the file holds, which no declared size can make
    // wrap.
    const std::uint64_t length = std::min<std::uint64_t>(unit.dataSize, file.size() - unit.dataOffset);
    // Takes the padding after the data too: 5000 bytes are asked for as 5760. slice() cuts again
    // at the end of the file, so a file that ends without padding gives fewer bytes.
    const std::span<const std::uint8_t> data =
        slice(file, unit.dataOffset, (length + kBlock - 1) / kBlock * kBlock);
    sink(data.data(), data.size());
}

}  // namespace fitshost
