// The header of a tile-compressed image (HeaderListing.hpp), made from its
// table's cards as astropy's CompImageHDU.header makes it: the table's and
// the compression's keywords left out, the image's own keywords made from
// their Z cards and placed where astropy places them.
#include "fitshost/archive/EditedHeader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fitshost {
namespace {

using namespace cardparts;

// Python's int() of a keyword's tail ("NAXIS12"[5:]): blanks around, a
// sign, digits with single underscores between them.
std::optional<std::int64_t> pythonInteger(Text s) {
    s = strip(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !isDigit(s.front()) || !isDigit(s.back())) return std::nullopt;
    std::int64_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && isDigit(s[i + 1]) && isDigit(s[i - 1])) continue;
        if (!isDigit(s[i])) return std::nullopt;
        n = std::min<std::int64_t>(n * 10 + (s[i] - '0'), std::numeric_limits<std::int32_t>::max());
    }
    return negative ? -n : n;
}

// Keywords of the table and of the compression, which astropy leaves out
// of the image's header (CompImageHeader._is_reserved_keyword).
bool isTableOrCompression(Text keyword) {
    if (keyword == "TFIELDS") return true;
    // T + capitals + a number from 1: a column's keyword.
    if (!keyword.empty() && keyword[0] == 'T') {
        std::size_t end = 1;
        while (end < keyword.size() && keyword[end] >= 'A' && keyword[end] <= 'Z') ++end;
        const Text number = keyword.substr(end);
        static constexpr Text kColumns[] = {"TTYPE", "TFORM", "TUNIT", "TNULL", "TSCAL",
                                            "TZERO", "TDISP", "TBCOL", "TDIM",  "TCTYP",
                                            "TCUNI", "TCRPX", "TCRVL", "TCDLT", "TRPOS"};
        if (!number.empty() && number[0] >= '1' && number[0] <= '9' &&
            std::all_of(number.begin(), number.end(), [](char c) { return isDigit(c) || c == ' '; }) &&
            std::find(std::begin(kColumns), std::end(kColumns), keyword.substr(0, end)) !=
                std::end(kColumns)) {
            return true;
        }
    }
    // Z + letters, with or without a number from 1.
    if (keyword.empty() || (keyword[0] != 'Z' && keyword[0] != 'z')) return false;
    std::size_t end = 1;
    while (end < keyword.size() && isLetter(keyword[end])) ++end;
    const std::string label = upper(keyword.substr(0, end));
    const Text number = keyword.substr(end);
    const bool numbered =
        !number.empty() && number[0] >= '1' && number[0] <= '9' &&
        std::all_of(number.begin(), number.end(), [](char c) { return isDigit(c) || c == ' '; });
    static constexpr Text kIndexed[] = {"ZNAXIS", "ZTILE", "ZNAME", "ZVAL"};
    static constexpr Text kCompression[] = {"ZSIMPLE",  "ZTENSION", "ZBITPIX",  "ZNAXIS",   "ZEXTEND",
                                            "ZBLOCKED", "ZPCOUNT",  "ZGCOUNT",  "ZHECKSUM", "ZDATASUM",
                                            "ZIMAGE",   "ZCMPTYPE", "ZMASKCMP", "ZQUANTIZ", "ZDITHER0"};
    if (numbered && std::find(std::begin(kIndexed), std::end(kIndexed), label) != std::end(kIndexed)) {
        return true;
    }
    return std::find(std::begin(kCompression), std::end(kCompression), label) != std::end(kCompression);
}

}  // namespace

std::optional<std::vector<ListedCard>> tileImageCards(const std::vector<ListedCard>& cards) {
    EditedHeader table(cards);
    // More than one EXTNAME: those holding the default name go, all but
    // the first when every one does.
    {
        std::vector<std::size_t> names;
        std::vector<std::size_t> defaults;
        for (std::size_t i = 0; i < table.entries().size(); ++i) {
            const EditedHeader::Entry& e = table.entries()[i];
            if (e.key != "EXTNAME") continue;
            names.push_back(i);
            if (e.card.value.type == CardValue::Type::String && e.card.value.text == "COMPRESSED_IMAGE") {
                defaults.push_back(i);
            }
        }
        if (names.size() > 1) {
            if (defaults.size() == names.size()) defaults.erase(defaults.begin());
            for (auto it = defaults.rbegin(); it != defaults.rend(); ++it) {
                table.entries().erase(table.entries().begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
    }
    EditedHeader image = table;
    std::set<std::string> reserved;
    for (const EditedHeader::Entry& e : image.entries()) {
        if (isTableOrCompression(e.card.keyword)) reserved.insert(e.key);
    }
    std::erase_if(image.entries(), [&](const EditedHeader::Entry& e) { return reserved.count(e.key) != 0; });

    using Place = EditedHeader::Place;
    auto before = [](std::size_t i) { return Place{false, i, {}}; };
    auto after = [](std::string keyword) { return Place{true, std::nullopt, std::move(keyword)}; };
    // A Z card's value, comment and card for its image keyword.
    auto fromTable = [&](Text z, Text keyword, const std::optional<Place>& place) {
        image.set(keyword, table.value(z), table.card(z).comment, place, &table.card(z));
    };

    if (table.contains("ZSIMPLE")) {
        fromTable("ZSIMPLE", "SIMPLE", before(0));
        image.eraseAll("XTENSION");
    } else {
        const std::optional<std::string> comment =
            table.contains("ZTENSION") ? std::optional<std::string>(table.card("ZTENSION").comment)
                                       : std::nullopt;
        image.set("XTENSION", stringValue("IMAGE"), comment, before(0), nullptr);
    }
    if (!table.contains("ZBITPIX") || !table.contains("ZNAXIS")) return std::nullopt;
    fromTable("ZBITPIX", "BITPIX", before(1));
    fromTable("ZNAXIS", "NAXIS", before(2));

    const std::optional<CardValue> axes = image.value("NAXIS");
    std::int64_t naxis = 0;
    if (axes && axes->type == CardValue::Type::Logical) {
        naxis = axes->logical ? 1 : 0;
    } else if (!axes || axes->type != CardValue::Type::Integer ||
               std::from_chars(axes->text.data(), axes->text.data() + axes->text.size(), naxis).ec !=
                   std::errc() ||
               naxis > 999) {
        return std::nullopt;
    }
    std::string last = "NAXIS";
    for (std::int64_t i = 1; i <= naxis; ++i) {
        const std::string z = "ZNAXIS" + std::to_string(i);
        if (!table.contains(z)) return std::nullopt;
        fromTable(z, z.substr(1), after(last));
        last = z.substr(1);
    }
    // NAXISn beyond the image's axes: the table's own NAXIS2 of a 1-D image.
    std::vector<std::string> extra;
    for (const EditedHeader::Entry& e : image.entries()) {
        const Text keyword = e.card.keyword;
        if (keyword.size() > 5 && upper(keyword.substr(0, 5)) == "NAXIS") {
            if (const std::optional<std::int64_t> n = pythonInteger(keyword.substr(5)); n && *n > naxis) {
                extra.push_back(e.card.keyword);
            }
        }
    }
    for (const std::string& keyword : extra) {
        // A keyword met twice is gone the second time: astropy's deletion
        // of it fails, and with it the image's header.
        if (!image.contains(keyword)) return std::nullopt;
        image.eraseAll(keyword);
    }

    auto integer = [](int n) {
        CardValue v;
        v.type = CardValue::Type::Integer;
        v.text = std::to_string(n);
        return v;
    };
    if (table.contains("ZPCOUNT")) {
        fromTable("ZPCOUNT", "PCOUNT", after(last));
    } else {
        image.set("PCOUNT", integer(0), std::nullopt, after(last), nullptr);
    }
    if (table.contains("ZGCOUNT")) {
        fromTable("ZGCOUNT", "GCOUNT", after("PCOUNT"));
    } else {
        image.set("GCOUNT", integer(1), std::nullopt, after("PCOUNT"), nullptr);
    }
    static constexpr std::pair<Text, Text> kMoved[] = {
        {"ZEXTEND", "EXTEND"}, {"ZBLOCKED", "BLOCKED"}, {"ZHECKSUM", "CHECKSUM"}, {"ZDATASUM", "DATASUM"}};
    for (const auto& [z, keyword] : kMoved) {
        if (table.contains(z)) fromTable(z, keyword, std::nullopt);
    }
    if (const std::optional<CardValue> name = image.value("EXTNAME");
        name && name->type == CardValue::Type::String && name->text == "COMPRESSED_IMAGE") {
        image.eraseAll("EXTNAME");
    }
    if (image.contains("SIMPLE")) {
        image.eraseAll("PCOUNT");
        image.eraseAll("GCOUNT");
    }
    // As many blank cards at the end as the table has.
    const std::size_t tableBlanks = table.countBlanks();
    for (std::size_t i = image.countBlanks(); i < tableBlanks; ++i) image.appendBlank();
    return std::move(image).cards();
}

}  // namespace fitshost
