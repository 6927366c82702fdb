// The tile table of a tile-compressed image read and checked: its cards
// against each other and against the file, its heap descriptors against the
// heap, before anything is allocated for the image.
#include "fitshost/archive/TiledImage.hpp"

#include "fitshost/base/Errors.hpp"
#include "fitshost/archive/TileParts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace fitshost {
namespace {

using namespace tileparts;

// Bounds ZNAXIS and also how far the ZNAMEn cards are followed, so neither loop runs past 999
// rounds whatever the header says.
constexpr std::int32_t kMaxAxes = 999;
constexpr std::int32_t kMaxFields = 999;
// The largest BLOCKSIZE taken: the convention's are 16 and 32; a block of
// any size decodes the same way, but nothing writes larger ones.
constexpr std::int32_t kMaxRiceBlock = 1 << 16;

// The value is 64 bits wide because row lengths and tile axes are quoted in refusals as well as
// 32-bit cards. It gives text such as NAXIS = 3.
std::string cardShown(std::string_view keyword, std::int64_t value) {
    return std::string(keyword) + " = " + std::to_string(value);
}

// A card's value as a number: an integer or a real, also with a D
// exponent; nothing for any other value.
std::optional<double> numberOf(const fitsfilter::Card& card) {
    const std::string_view token = fitsfilter::cardToken(card, " /");
    // The length limit keeps the copy below inside text[72]. The character set keeps out the words
    // inf and nan, which from_chars would take as numbers.
    if (token.empty() || token.size() > 70 ||
        token.find_first_not_of("0123456789+-.EeDd") != std::string_view::npos) {
        return std::nullopt;
    }
    char text[72];
    std::size_t size = 0;
    // The D exponent of Fortran is unknown to from_chars, so 1.5D3 is read as 1.5E3, which is
    // 1500.
    for (const char c : token) text[size++] = c == 'D' || c == 'd' ? 'E' : c;
    // from_chars takes no leading '+'.
    const char* from = text[0] == '+' ? text + 1 : text;
    double value = 0;
    const auto [end, error] = std::from_chars(from, text + size, value);
    // from_chars stops at the first character it cannot use, so without the comparison of end a
    // token such as 1.5E3.2 would pass as 1500. A value out of range for a double ends here too.
    if (error != std::errc() || end != text + size) return std::nullopt;
    return value;
}

// The checked multiplication for sizes taken from cards. An overflow gives nothing instead of a
// wrapped, small-looking number that later bounds checks would accept.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
    return p;
}

// A TFORMn value: repeat count, type letter and, for P and Q arrays, the
// element type; nothing for a form the table cannot have.
struct Form {
    // A form without a count means one, so PB and 1PB parse alike.
    std::uint64_t repeat = 1;
    char type = 0;
    char element = 0;
    [[nodiscard]] bool isArray() const { return type == 'P' || type == 'Q'; }
};

// Reads leading spaces, an optional count, the type letter and, for an array, its element letter.
// Whatever follows is ignored, so 1PB(2880) gives repeat 1, type P and element B. Whether the
// letters are known types is left to readColumns, which asks typeBytes.
std::optional<Form> parseForm(std::string_view text) {
    Form form;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // The default of 1 is dropped only once a digit is seen, so that an explicit 0 stays 0.
        form.repeat = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Tested before the multiplication: the largest repeat let through is 429496728, which
            // grows to at most 4294967289. With repeats kept to 32 bits, the widths of 999 columns
            // add up in 64 bits without overflow.
            if (form.repeat > (UINT32_MAX - 9) / 10) return std::nullopt;
            form.repeat = form.repeat * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
    }
    if (i >= text.size()) return std::nullopt;
    form.type = text[i++];
    if (form.isArray()) {
        // An array column has no descriptor or one in a row, and its element letter is required.
        // The data's length stands in the descriptor, not in the repeat count.
        if (i >= text.size() || form.repeat > 1) return std::nullopt;
        form.element = text[i];
    }
    return form;
}

// Bytes per repeat of a column's type; 0 for no type of the binary table.
std::uint64_t typeBytes(char type) {
    switch (type) {
        case 'L':
        case 'B':
        case 'A': return 1;
        case 'I': return 2;
        case 'J':
        case 'E': return 4;
        case 'K':
        case 'D':
        case 'C':
        // A P descriptor is two 32-bit integers, the element count and the heap offset. Q has two
        // of 64 bits, hence 16 bytes below. descriptorOf reads them with the same widths.
        case 'P': return 8;
        case 'M':
        case 'Q': return 16;
        default: return 0;
    }
}

// The bytes a column takes in the row itself. For an array that is its descriptor, not the data in
// the heap. X counts bits and is rounded up to whole bytes: 12X takes (12 + 7) / 8 = 2.
std::uint64_t formBytes(const Form& form) {
    if (form.type == 'X') return (form.repeat + 7) / 8;
    return form.repeat * typeBytes(form.type);
}

// A TileNumber given by a keyword, when the table has no column of it.
void numberKeyword(const HeaderCards& header, std::string_view keyword, TileNumber& number,
                   const std::string& name) {
    // A column read earlier by readColumns wins over a keyword of the same name, so a value for
    // every row is not replaced by one for the whole table.
    if (number.present) return;
    const fitsfilter::Card* card = header.find(keyword);
    if (card == nullptr) return;
    const std::optional<double> value = numberOf(*card);
    if (!value) {
        refuse(name, std::string(keyword) + " = " + std::string(fitsfilter::cardToken(*card, " /")) +
                         ": not a number");
    }
    // The second field tells this constant from the number in a row that readColumns records. Here
    // the value is in the last field and the row offset of 0 has no meaning.
    number = TileNumber{true, false, 0, 'D', *value};
}

// ZQUANTIZ and what it needs, for a floating-point image whose columns
// have been read.
void readQuantization(const HeaderCards& header, TiledImage& image, const std::string& name) {
    // The keywords must be merged in before scaled is worked out below, as a table may give its
    // scale by keyword alone.
    numberKeyword(header, "ZSCALE", image.scale, name);
    numberKeyword(header, "ZZERO", image.zero, name);
    numberKeyword(header, "ZBLANK", image.blank, name);
    const bool scaled = image.scale.present || image.zero.present;
    const bool gzip = image.algorithm == TileAlgorithm::Gzip1 || image.algorithm == TileAlgorithm::Gzip2 ||
                      image.algorithm == TileAlgorithm::None;
    // Presence is asked for apart from the text, so that a missing card keeps the default below
    // while a card with an unknown name is refused.
    const bool named = header.find("ZQUANTIZ") != nullptr;
    const std::string method = header.text("ZQUANTIZ");
    // Without ZQUANTIZ, a scale or a zero point is enough to take the tiles as quantized, without
    // dither.
    Quantization q = scaled ? Quantization::NoDither : Quantization::None;
    if (named) {
        if (method == "NONE") {
            q = Quantization::None;
        } else if (method == "NO_DITHER") {
            q = Quantization::NoDither;
        } else if (method == "SUBTRACTIVE_DITHER_1") {
            q = Quantization::SubtractiveDither1;
        } else if (method == "SUBTRACTIVE_DITHER_2") {
            q = Quantization::SubtractiveDither2;
        } else {
            refuse(name, "ZQUANTIZ = '" + method +
                             "': not a quantization of tiled images (NO_DITHER, SUBTRACTIVE_DITHER_1, "
                             "SUBTRACTIVE_DITHER_2, NONE)");
        }
    }
    // NOCOMPRESS tiles hold the values as they are; gzip tiles without a
    // scale hold the floats themselves, whatever ZQUANTIZ says (astropy
    // names a quantization on its lossless floats).
    if (image.algorithm == TileAlgorithm::None || (gzip && !scaled)) q = Quantization::None;
    image.quantization = q;
    if (q == Quantization::None) {
        // The algorithms left here, Rice, PLIO and HCOMPRESS, yield integers. Without a
        // quantization there is no way from those to floating-point values.
        if (!gzip) {
            refuse(name,
                   (named && method == "NONE" ? std::string("ZQUANTIZ = 'NONE'")
                                              : std::string("the table has no ZSCALE column or keyword")) +
                       ": " + image.algorithmName + " tiles hold a floating-point image only quantized");
        }
        return;
    }
    // Both numbers are needed once the image is quantized, and a table with only one of them is
    // refused here. So is a Rice table that names a dither but gives no scale. ZBLANK stays
    // optional.
    for (const auto& [number, keyword] :
         {std::pair{&image.scale, "ZSCALE"}, std::pair{&image.zero, "ZZERO"}}) {
        if (!number->present) {
            refuse(name, std::string("the table has no ") + keyword +
                             " column or keyword: the quantized values cannot be restored");
        }
    }
    if (q == Quantization::SubtractiveDither1 || q == Quantization::SubtractiveDither2) {
        // A missing seed counts as 1. The range check keeps the seed within the dither's 10000
        // starting places.
        image.ditherSeed = header.integer("ZDITHER0").value_or(1);
        if (image.ditherSeed < 1 || image.ditherSeed > kDitherSeeds) {
            refuse(name, cardShown("ZDITHER0", image.ditherSeed) + ": the dither's seed is 1 to 10000");
        }
    }
}

// The cards of one header, read for the table's checks: every refusal
// names the image and, where one is at fault, the card.
class TableCards {
public:
    TableCards(const HeaderCards& cards, const std::string& image) : header(cards), name(image) {}

    [[nodiscard]] std::optional<std::int32_t> integer(std::string_view keyword) const {
        return header.integer(keyword);
    }
    // Returns only with a value: refuse throws, so the dereference below is not reached for a
    // missing card.
    [[nodiscard]] std::int32_t required(std::string_view keyword) const {
        const std::optional<std::int32_t> value = integer(keyword);
        if (!value) refuse(name, "the table has no " + std::string(keyword) + " card");
        return *value;
    }

    // Both members are references, so the header and the name must outlive this object.
    // readTiledImage keeps it as a local beside its own parameters.
    const HeaderCards& header;
    const std::string& name;
};

// The binary table itself: its rows and heap, and that they lie in the file.
void readTable(const TableCards& cards, const FitsUnit& unit, std::uint64_t fileSize, TiledImage& image) {
    const std::string& name = cards.name;
    auto integer = [&](std::string_view keyword) { return cards.integer(keyword); };
    auto required = [&](std::string_view keyword) { return cards.required(keyword); };
    if (const std::int32_t bitpix = required("BITPIX"); bitpix != 8) {
        refuse(name, cardShown("BITPIX", bitpix) + ": a binary table has BITPIX = 8");
    }
    if (const std::int32_t naxis = required("NAXIS"); naxis != 2) {
        refuse(name, cardShown("NAXIS", naxis) + ": a binary table has NAXIS = 2");
    }
    const std::int32_t naxis1 = required("NAXIS1");
    const std::int32_t naxis2 = required("NAXIS2");
    // A table without PCOUNT has no heap bytes after its rows.
    const std::int32_t pcount = integer("PCOUNT").value_or(0);
    if (naxis1 < 0) refuse(name, cardShown("NAXIS1", naxis1) + ": a row cannot have a negative length");
    if (naxis2 < 0)
        refuse(name, cardShown("NAXIS2", naxis2) + ": a table cannot have a negative number of rows");
    if (pcount < 0) refuse(name, cardShown("PCOUNT", pcount) + ": the heap cannot have a negative size");
    if (const std::int32_t gcount = integer("GCOUNT").value_or(1); gcount != 1) {
        refuse(name, cardShown("GCOUNT", gcount) + ": a binary table has GCOUNT = 1");
    }
    // The negative sizes must have been refused by now, since as unsigned numbers they would
    // become huge. Two factors below 2^31 give less than 2^62, so neither this product nor the sum
    // with PCOUNT can overflow.
    const std::uint64_t tableBytes = std::uint64_t(naxis1) * std::uint64_t(naxis2);
    const std::int64_t theap =
        integer("THEAP").value_or(static_cast<std::int32_t>(std::min<std::uint64_t>(tableBytes, INT32_MAX)));
    // THEAP counts from the start of the rows. With 10 rows of 16 bytes and PCOUNT = 500, it may
    // be 160 to 660.
    if (theap < 0 || std::uint64_t(theap) < tableBytes ||
        std::uint64_t(theap) > tableBytes + std::uint64_t(pcount)) {
        refuse(name, cardShown("THEAP", theap) + ": the heap must start after the table's " +
                         std::to_string(tableBytes) +
                         " bytes of rows and within its PCOUNT = " + std::to_string(pcount) + " bytes");
    }
    const std::uint64_t dataBytes = tableBytes + std::uint64_t(pcount);
    // The first test keeps the subtraction in the second from wrapping. Comparing with the bytes
    // left avoids adding two sizes that come from the input.
    if (unit.dataOffset > fileSize || dataBytes > fileSize - unit.dataOffset) {
        refuse(name, "the table's data (" + std::to_string(dataBytes) +
                         " bytes) runs past the end of the file (" +
                         std::to_string(fileSize > unit.dataOffset ? fileSize - unit.dataOffset : 0) +
                         " bytes left): the file is truncated");
    }
    image.rowBytes = std::uint64_t(naxis1);
    image.tableOffset = unit.dataOffset;
    image.heapOffset = unit.dataOffset + std::uint64_t(theap);
    // PCOUNT also covers any gap between the rows and the heap, so the gap comes off: 160 bytes of
    // rows, PCOUNT = 500 and THEAP = 200 leave a heap of 660 - 200 = 460 bytes.
    image.heapBytes = dataBytes - std::uint64_t(theap);
}

// The image the table holds: its depth, its axes and its tiles.
void readAxes(const TableCards& cards, TiledImage& image) {
    const std::string& name = cards.name;
    auto integer = [&](std::string_view keyword) { return cards.integer(keyword); };
    auto required = [&](std::string_view keyword) { return cards.required(keyword); };
    // The sign is used later on: negative depths are floating point and go through
    // readQuantization, positive ones are integers.
    image.bitpix = required("ZBITPIX");
    switch (image.bitpix) {
        case 8:
        case 16:
        case 32:
        case 64:
        case -32:
        case -64: break;
        default:
            refuse(name,
                   cardShown("ZBITPIX", image.bitpix) + ": not a BITPIX of FITS (8, 16, 32, 64, -32, -64)");
    }
    const std::int32_t znaxis = required("ZNAXIS");
    if (znaxis < 1 || znaxis > kMaxAxes) {
        refuse(name, cardShown("ZNAXIS", znaxis) + ": a compressed image has 1 to 999 axes");
    }
    image.pixels = 1;
    image.tileCount = 1;
    image.tilePixels = 1;
    for (std::int32_t i = 1; i <= znaxis; ++i) {
        const std::string axisKey = "ZNAXIS" + std::to_string(i);
        const std::optional<std::int32_t> n = integer(axisKey);
        if (!n) refuse(name, "the table has no " + axisKey + " card");
        if (*n < 1)
            refuse(name, cardShown(axisKey, *n) + ": an axis of a compressed image has at least one pixel");
        const std::string tileKey = "ZTILE" + std::to_string(i);
        // Without ZTILEn cards a tile is one row of the image: the full first axis and one pixel
        // along the others.
        const std::int32_t t = integer(tileKey).value_or(i == 1 ? *n : 1);
        if (t < 1) refuse(name, cardShown(tileKey, t) + ": a tile has at least one pixel along each axis");
        const auto axis = std::uint64_t(*n);
        const auto length = std::uint64_t(t);
        image.axes.push_back(axis);
        image.tile.push_back(length);
        // Rounded up, so a partial tile at the end counts: 100 pixels in tiles of 30 make (100 +
        // 29) / 30 = 4 tiles, the last with 10 pixels.
        image.tiles.push_back((axis + length - 1) / length);
        const auto pixels = product(image.pixels, axis);
        const auto tiles = product(image.tileCount, image.tiles.back());
        if (!pixels || !tiles) refuse(name, "the ZNAXISn cards describe more pixels than 64 bits can count");
        image.pixels = *pixels;
        image.tileCount = *tiles;
        // Needs no overflow check of its own: its factors are at most the axes, so the product
        // stays at or below image.pixels, which has just been checked.
        image.tilePixels *= std::min(axis, length);
    }
    const std::int32_t naxis2 = required("NAXIS2");
    // A tile's index serves as its row number in descriptorOf, so the two counts must agree or
    // rows outside the table would be read.
    if (image.tileCount != std::uint64_t(naxis2)) {
        refuse(name, cardShown("NAXIS2", naxis2) + ": the ZNAXISn and ZTILEn cards make " +
                         std::to_string(image.tileCount) + " tiles, one a row");
    }
    const auto imageBytes = product(image.pixels, static_cast<std::uint64_t>(std::abs(image.bitpix) / 8));
    if (!imageBytes) refuse(name, "the ZNAXISn cards describe more bytes than 64 bits can count");
    image.imageBytes = *imageBytes;
}

// The algorithm and its parameters.
void readAlgorithm(const TableCards& cards, TiledImage& image) {
    const HeaderCards& header = cards.header;
    const std::string& name = cards.name;
    image.algorithmName = header.text("ZCMPTYPE");
    const std::string& kind = image.algorithmName;
    if (kind == "RICE_1" || kind == "RICE_ONE") {
        image.algorithm = TileAlgorithm::Rice;
    } else if (kind == "GZIP_1") {
        image.algorithm = TileAlgorithm::Gzip1;
    } else if (kind == "GZIP_2") {
        image.algorithm = TileAlgorithm::Gzip2;
    } else if (kind == "PLIO_1") {
        image.algorithm = TileAlgorithm::Plio;
    } else if (kind == "HCOMPRESS_1") {
        image.algorithm = TileAlgorithm::Hcompress;
    } else if (kind == "NOCOMPRESS") {
        image.algorithm = TileAlgorithm::None;
    } else if (header.find("ZCMPTYPE") == nullptr) {
        refuse(name, "the table has no ZCMPTYPE card");
    } else {
        refuse(name, "ZCMPTYPE = '" + kind +
                         "': not an algorithm of tiled images (RICE_1, GZIP_1, GZIP_2, PLIO_1, HCOMPRESS_1, "
                         "NOCOMPRESS)");
    }
    // The parameters are numbered without gaps: the search ends at the first missing ZNAMEn, and
    // pairs after a gap are not looked at.
    for (std::int32_t i = 1; i <= kMaxAxes && header.find("ZNAME", i) != nullptr; ++i) {
        const std::string parameter = header.text("ZNAME", i);
        const std::string valueKey = "ZVAL" + std::to_string(i);
        // A missing ZVALn counts as 0, which is refused for BLOCKSIZE and BYTEPIX and turns SMOOTH
        // off.
        const std::int32_t value = header.integer(valueKey).value_or(0);
        const std::string shown = valueKey + " = " + std::to_string(value) + " (" + parameter + ")";
        // A parameter is taken only with the algorithm it belongs to. Other pairs are passed over
        // without a refusal, whatever their value.
        if (parameter == "BLOCKSIZE" && image.algorithm == TileAlgorithm::Rice) {
            if (value < 1 || value > kMaxRiceBlock)
                refuse(name, shown + ": a Rice block holds 1 to 65536 values");
            image.riceBlockSize = value;
        } else if (parameter == "BYTEPIX" && image.algorithm == TileAlgorithm::Rice) {
            if (value != 1 && value != 2 && value != 4)
                refuse(name, shown + ": Rice values have 1, 2 or 4 bytes");
            image.riceBytepix = value;
        } else if (parameter == "SMOOTH" && image.algorithm == TileAlgorithm::Hcompress) {
            if (value != 0 && value != 1) refuse(name, shown + ": SMOOTH is 0 or 1");
            image.smooth = value == 1;
        }
    }
    if (image.algorithm == TileAlgorithm::Hcompress) {
        // Tiles of 100 x 100 x 1 pass, while 100 x 100 x 2 is refused at ZTILE3.
        for (std::size_t axis = 2; axis < image.tile.size(); ++axis) {
            if (image.tile[axis] != 1) {
                refuse(name, cardShown("ZTILE" + std::to_string(axis + 1), std::int64_t(image.tile[axis])) +
                                 ": HCOMPRESS_1 tiles have two axes");
            }
        }
        if (image.tile[0] > INT32_MAX || (image.tile.size() > 1 && image.tile[1] > INT32_MAX)) {
            refuse(name, "HCOMPRESS_1 tiles are at most 2^31 - 1 pixels along an axis");
        }
    }
}

// The columns, and the places in a row of those the tiles are read from.
void readColumns(const TableCards& cards, TiledImage& image) {
    const HeaderCards& header = cards.header;
    const std::string& name = cards.name;
    auto integer = [&](std::string_view keyword) { return cards.integer(keyword); };
    const std::int32_t fields = integer("TFIELDS").value_or(0);
    if (fields < 0 || fields > kMaxFields)
        refuse(name, cardShown("TFIELDS", fields) + ": a table has 0 to 999 columns");
    std::uint64_t offset = 0;
    // Columns the tiles do not use are parsed as well, because their widths decide where the later
    // ones start in the row.
    for (std::int32_t n = 1; n <= fields; ++n) {
        const std::string formKey = "TFORM" + std::to_string(n);
        if (header.find(formKey) == nullptr) refuse(name, "the table has no " + formKey + " card");
        const std::string text = header.text(formKey);
        const std::optional<Form> form = parseForm(text);
        // X is let through by name because typeBytes gives 0 for it, its size being counted in
        // bits.
        if (!form || (form->type != 'X' && typeBytes(form->type) == 0) ||
            (form->isArray() && typeBytes(form->element) == 0)) {
            refuse(name, formKey + " = '" + text + "': not a column of a binary table");
        }
        const std::string type = header.text("TTYPE", n);
        TileColumn* column = type == "COMPRESSED_DATA"        ? &image.compressed
                             : type == "UNCOMPRESSED_DATA"    ? &image.uncompressed
                             : type == "GZIP_COMPRESSED_DATA" ? &image.gzipCompressed
                                                              : nullptr;
        if (column != nullptr) {
            // A repeat of 0 is a valid form but takes no bytes in the row, so there would be no
            // descriptor to read. The element letters listed have sizes of 1 to 8 bytes, which
            // also keeps checkDescriptors from dividing by zero.
            const bool typed = form->isArray() && form->repeat == 1 &&
                               std::string_view("BIJKED").find(form->element) != std::string_view::npos;
            if (!typed) {
                refuse(name, formKey + " = '" + text + "': the " + type +
                                 " column is a variable-length array (1PB, 1QB, ...)");
            }
            *column = TileColumn{true, offset, form->type == 'Q', form->element,
                                 static_cast<std::uint32_t>(typeBytes(form->element))};
        }
        // For integer images these columns are only counted in the row's width. The test needs the
        // depth, so readAxes has to run before this method.
        TileNumber* number = image.bitpix > 0   ? nullptr
                             : type == "ZSCALE" ? &image.scale
                             : type == "ZZERO"  ? &image.zero
                             : type == "ZBLANK" ? &image.blank
                                                : nullptr;
        if (number != nullptr) {
            if (form->repeat != 1 || std::string_view("BIJKED").find(form->type) == std::string_view::npos) {
                refuse(name, formKey + " = '" + text + "': the " + type +
                                 " column holds one number a row (1D, 1E, 1J, ...)");
            }
            *number = TileNumber{true, true, offset, form->type, 0};
        }
        // Moved on after the column is recorded, so the columns keep their own starts: 1PB, 1D, 1D
        // lie at 0, 8 and 16 and make a row of 24 bytes.
        offset += formBytes(*form);
    }
    // This equality puts the recorded columns wholly inside a row, which descriptorOf relies on as
    // it adds their offsets without a check.
    if (offset != image.rowBytes) {
        refuse(name, cardShown("NAXIS1", std::int64_t(image.rowBytes)) + ": the TFORMn cards make rows of " +
                         std::to_string(offset) + " bytes");
    }
    // GZIP_COMPRESSED_DATA alone does not suffice: one of the other two columns has to exist, even
    // if some of its rows are empty.
    if (!image.compressed.present && !image.uncompressed.present) {
        refuse(name, "the table has no COMPRESSED_DATA column");
    }
}

}  // namespace

// Splits the index into a tile position along each axis, the first axis running fastest, and cuts
// the tile at the image's edge. For 100 x 50 pixels in tiles of 30 x 20 there are 4 x 3 tiles;
// index 7 is position 3, 1 and holds 10 x 20 = 200 pixels. An index of tileCount or more is not
// noticed.
std::uint64_t TiledImage::pixelsOf(std::uint64_t index) const {
    std::uint64_t count = 1;
    for (std::size_t axis = 0; axis < axes.size(); ++axis) {
        const std::uint64_t at = index % tiles[axis];
        index /= tiles[axis];
        count *= std::min(tile[axis], axes[axis] - at * tile[axis]);
    }
    return count;
}

// The steps build on each other: readTable sets the row length that readColumns compares with,
// readAxes the depth and tile shape that readAlgorithm and readColumns use, and readQuantization
// needs both the algorithm and the columns. Only cards are read here; the descriptors in the rows
// are left to checkDescriptors, which has to pass before arrayOf is used.
TiledImage readTiledImage(const HeaderCards& header, const FitsUnit& unit, std::uint64_t fileSize,
                          const std::string& name) {
    const TableCards cards(header, name);
    TiledImage image;
    readTable(cards, unit, fileSize, image);
    readAxes(cards, image);
    readAlgorithm(cards, image);
    readColumns(cards, image);
    const std::string& kind = image.algorithmName;
    if (image.bitpix < 0) {
        readQuantization(header, image, name);
    } else if (image.bitpix == 64 && image.algorithm != TileAlgorithm::Gzip1 &&
               image.algorithm != TileAlgorithm::Gzip2 && image.algorithm != TileAlgorithm::None) {
        refuse(name, "ZCMPTYPE = '" + kind +
                         "': 64-bit integer images are read from GZIP_1, GZIP_2 and NOCOMPRESS tiles only");
    }
    return image;
}

// Establishes what arrayOf assumes: that each present column's descriptor in each row points
// inside the heap and the heap inside the file. Throws at the first tile that breaks this, naming
// the tile counted from 1.
void checkDescriptors(const TiledImage& image, std::span<const std::uint8_t> file, const std::string& name) {
    // readTable compared with a size it was given; this compares with the bytes at hand, before
    // the first descriptor is read from them.
    if (image.heapOffset + image.heapBytes > file.size() ||
        image.tableOffset + image.rowBytes * image.tileCount > file.size()) {
        refuse(name, "the table's data runs past the end of the file: the file is truncated");
    }
    // The two arrays run in step, as one index picks the column and its name for the message.
    const TileColumn* columns[] = {&image.compressed, &image.uncompressed, &image.gzipCompressed};
    const char* names[] = {"COMPRESSED_DATA", "UNCOMPRESSED_DATA", "GZIP_COMPRESSED_DATA"};
    for (std::uint64_t tile = 0; tile < image.tileCount; ++tile) {
        bool hasData = false;
        for (std::size_t c = 0; c < std::size(columns); ++c) {
            const TileColumn& column = *columns[c];
            if (!column.present) continue;
            const Descriptor d = descriptorOf(image, file, column, tile);
            // The order matters: signs first, then the count, which keeps the subtraction for the
            // offset from wrapping. Dividing the heap size avoids multiplying an unchecked count.
            // In a heap of 1000 bytes, 400 elements of 2 bytes pass the limit of 500 and may start
            // at offset 200 at the latest.
            const bool inside =
                d.count >= 0 && d.offset >= 0 &&
                std::uint64_t(d.count) <= image.heapBytes / column.elementBytes &&
                std::uint64_t(d.offset) <= image.heapBytes - std::uint64_t(d.count) * column.elementBytes;
            if (!inside) {
                refuse(name, tileName(tile, image.tileCount) + ": its " + names[c] + " descriptor (" +
                                 std::to_string(d.count) + " elements at heap offset " +
                                 std::to_string(d.offset) + ") points outside the heap of " +
                                 std::to_string(image.heapBytes) + " bytes");
            }
            hasData = hasData || d.count > 0;
        }
        // An empty descriptor is fine by itself, since a tile may have its data in another column.
        // Only a row with all of them empty is refused.
        if (!hasData) refuse(name, tileName(tile, image.tileCount) + " has no data in any column");
    }
}

// An estimate for one full tile, from the cards alone. A quantized 32-bit float image in GZIP_2
// tiles takes 4 + 4 + 8 = 16 bytes a pixel, so a tile of 100 x 100 needs 160000; a 16-bit integer
// one takes 2 + 4 + 2 = 8.
std::uint64_t tileScratchBytes(const TiledImage& image) {
    const std::uint64_t width = static_cast<std::uint64_t>(std::abs(image.bitpix) / 8);
    const bool quantized = image.quantization != Quantization::None;
    // The tile in the image's type, and its 32-bit values: decoded by an
    // algorithm of integers, or a quantized tile's.
    std::uint64_t perPixel = width + 4;
    switch (image.algorithm) {
        case TileAlgorithm::Hcompress: perPixel += 8; break;                  // the decoder's 64-bit values
        case TileAlgorithm::Gzip1: perPixel += quantized ? 4 : 0; break;      // quantized values inflated
        case TileAlgorithm::Gzip2: perPixel += quantized ? 8 : width; break;  // inflated, then unshuffled
        default: break;
    }
    // Saturates instead of wrapping, so that a huge tile cannot look like a small need. The
    // divisor is at least 5, as width is 1 or more.
    return image.tilePixels > UINT64_MAX / perPixel ? UINT64_MAX : image.tilePixels * perPixel;
}

}  // namespace fitshost
