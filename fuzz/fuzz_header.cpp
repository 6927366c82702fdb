// Fuzz target for the header listing: the input read as one header's
// cards, its cards made into a tile-compressed image's header, and read as
// a file of header-and-data units whose every header is listed; each list
// written in the text and JSON forms.
//
// The listing reads only the bytes it is given (AddressSanitizer sees every
// read); every card it lists stands for whole 80-byte card images, a
// continued one for several; the text form holds only printable ASCII and
// line ends, a line or more per card; the JSON form has an object per card
// and serialises (its strings are ASCII, so the serialiser's UTF-8 check
// never throws).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.h"
#include "cli/HeaderForms.hpp"
#include "fitshost/archive/HeaderListing.hpp"

namespace {

void checkForms(const std::vector<fitshost::ListedCard>& cards) {
    std::size_t images = 0;
    for (const fitshost::ListedCard& card : cards) {
        fuzzcheck::require(!card.image.empty() && card.image.size() % 80 == 0,
                           "a card stands for whole card images");
        fuzzcheck::require(!card.continued || card.image.size() > 80,
                           "a continued card joins several images");
        images += card.image.size() / 80;
    }
    const std::string text = fitscli::cardsText(cards);
    std::size_t lines = 0;
    for (const char c : text) {
        if (c == '\n') {
            ++lines;
            continue;
        }
        fuzzcheck::require(c >= ' ' && c <= '~', "the text form is printable ASCII");
    }
    fuzzcheck::require(lines >= cards.size() && lines <= images,
                       "the text form has a line per card image or card");
    const nlohmann::ordered_json json = fitscli::cardsJson(cards);
    fuzzcheck::require(json.size() == cards.size(), "the JSON form has an object per card");
    (void)json.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::vector<fitshost::ListedCard> cards = fitshost::headerCards(input);
    checkForms(cards);
    if (const auto image = fitshost::tileImageCards(cards)) checkForms(*image);
    for (const fitshost::ListedHeader& header : fitshost::listHeaders(input)) {
        checkForms(header.view(fitshost::HeaderView::Read));
        checkForms(header.view(fitshost::HeaderView::Stored));
    }
    return 0;
}
