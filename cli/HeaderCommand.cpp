// header: the cards of a FITS file's headers as people read them
// (fitshost/archive/HeaderListing.hpp), one HDU or every one, as the cards
// are written or as JSON (HeaderForms.hpp). An HDU is named by its number,
// as astropy counts them, or by the page of info's listing that shows it.
// The input is prepared as info prepares it, so that a file compressed
// whole is read expanded, under the memory budget; only headers are read.
#include "cli/Commands.hpp"
#include "cli/HeaderForms.hpp"
#include "cli/Inputs.hpp"
#include "cli/Reports.hpp"
#include "fitshost/archive/HeaderListing.hpp"
#include "fitshost/archive/PreparedInput.hpp"

#include "Common/io/Card.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace fitscli {
namespace {

using namespace fitshost;

// What listing headers holds in memory at most, per byte of the headers
// listed, their own bytes included: each 80-byte card becomes a
// ListedCard and a line of text, and for --json an object of the JSON
// form and its text. Measured on a header of 100,000 cards: 5.3 and 12.1.
constexpr std::uint64_t kTextBytesPerHeaderByte = 7;
constexpr std::uint64_t kJsonBytesPerHeaderByte = 14;

// Why an input holds no header to list: no SIMPLE = T to open it, or no
// END card to close its primary header.
std::string notFits(const FilterInput& input) {
    fitsfilter::Card first{};
    const std::size_t got =
        input.reader()(0, reinterpret_cast<std::uint8_t*>(first.bytes), sizeof first.bytes);
    if (got == sizeof first.bytes && std::memcmp(first.bytes, "SIMPLE  = ", 10) == 0 &&
        fitsfilter::cardIsTrue(first)) {
        return input.name() + ": not a FITS file: its primary header has no END card";
    }
    return input.name() + ": not a FITS file: it does not start with SIMPLE = T";
}

// The HDU that page `asked` of the input shows, info's page numbers: the
// program's own pages when it finds them, else the filter's
// (filterPageUnits). A page outside 1..pages is clamped, as info clamps
// it, and the note says which page is shown.
int hduOfPage(const PreparedInput& input, const std::vector<FitsUnit>& walk, int32_t asked,
              const CommonArgs& common) {
    std::vector<int> units;
    if (input.whole()) {
        units = filterPageUnits(walk, input.input().reader(), input.input().size());
    } else {
        // No page at all is info's refusal of the file's first page.
        if (input.pageCount() == 0) (void)input.page(1, PreparedInput::Detail::Header);
        for (int32_t n = 1; n <= input.pageCount(); ++n) units.push_back(input.unit(n).index);
    }
    const auto pages = static_cast<int32_t>(units.size());
    const int32_t shown = std::clamp(asked, 1, pages);
    if (shown != asked) {
        printNote(common, "page " + std::to_string(asked) + " asked for; the file has pages 1 to " +
                              std::to_string(pages) + ": page " + std::to_string(shown) + " is shown");
    }
    return units[static_cast<std::size_t>(shown - 1)];
}

// The HDU --hdu names; a usage error naming the count when there is none.
int namedHdu(const std::string& name, int hdu, std::size_t units) {
    const auto count = static_cast<int>(units);
    if (hdu >= 0 && hdu < count) return hdu;
    const std::string has =
        count == 1 ? "1 HDU, HDU 0" : std::to_string(count) + " HDUs, 0 to " + std::to_string(count - 1);
    throw ToolError(kExitUsage, name + ": no HDU " + std::to_string(hdu) + ": the file has " + has);
}

std::string hduLine(const ListedHeader& header) {
    return "HDU " + std::to_string(header.unit.index) + " (" + unitOrigin(header.unit) + ")";
}

// A header's note (an image header its table cannot make) on standard
// error: the cards on standard output stay cards.
void noteOf(const ListedHeader& header, const CommonArgs& common) {
    if (!header.note.empty()) printNote(common, hduLine(header) + ": " + header.note);
}

// JSON strings from a header's cards are ASCII; an EXTNAME in an origin
// may hold any byte, written as U+FFFD where it is no UTF-8.
void printJson(const Json& j) { std::cout << jsonText(j) << '\n'; }

}  // namespace

int runHeader(const HeaderArgs& args, MemoryBudget& budget) {
    // The listing goes to standard output: never onto the input.
    Inputs({args.file}).refuseAsOutput("-");
    const PreparedInput prepared(args.file, budget, false, PreparedInput::Use::Describe);
    const FilterInput& input = prepared.input();
    std::vector<FitsUnit> units = fitsUnits(input.reader(), input.size());
    if (units.empty()) throw ToolError(kExitFile, notFits(input));
    if (!args.all) {
        const int hdu = args.page ? hduOfPage(prepared, units, *args.page, args.common)
                                  : namedHdu(input.name(), args.hdu.value_or(0), units.size());
        units = {units[static_cast<std::size_t>(hdu)]};
    }

    std::uint64_t headerBytes = 0;
    for (const FitsUnit& unit : units) headerBytes += unit.dataOffset - unit.headerOffset;
    const MemoryBudget::Reservation charge =
        budget.reserve(headerBytes * (args.json ? kJsonBytesPerHeaderByte : kTextBytesPerHeaderByte),
                       input.name() + ": listing its headers");
    const std::vector<ListedHeader> headers = listHeaders(input.reader(), units);
    const HeaderView view = args.stored ? HeaderView::Stored : HeaderView::Read;
    for (const ListedHeader& h : headers) noteOf(h, args.common);

    if (!args.all) {
        if (args.json) {
            printJson(cardsJson(headers.front().view(view)));
        } else {
            std::cout << cardsText(headers.front().view(view));
        }
    } else if (args.json) {
        Json list = Json::array();
        for (const ListedHeader& h : headers) {
            list.push_back(Json{
                {"hdu", h.unit.index}, {"origin", unitOrigin(h.unit)}, {"cards", cardsJson(h.view(view))}});
        }
        printJson(list);
    } else {
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (i > 0) std::cout << '\n';
            std::cout << printable(hduLine(headers[i])) << '\n' << cardsText(headers[i].view(view));
        }
    }
    return kExitOk;
}

}  // namespace fitscli
