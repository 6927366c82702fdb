// The forms the header command writes a header's listed cards in
// (fitshost/archive/HeaderListing.hpp): text, as the cards are written,
// and JSON, with typed values. Either form is safe on a terminal whatever
// bytes the header holds.
#pragma once

#include "fitshost/archive/HeaderListing.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace fitscli {

// The text form: one line per card, each ending in '\n': the card image
// with its trailing blanks trimmed; a continued string as one line,
// `KEYWORD = 'the whole value' / the comments`, quotes doubled as written.
// Control characters and bytes above 0x7F are written as escapes (\t,
// \x01, \xe9), so that no card can rewrite the terminal.
[[nodiscard]] std::string cardsText(const std::vector<fitshost::ListedCard>& cards);
// A line of header text (a card's, or words made from one, such as an
// EXTNAME) escaped as cardsText escapes it.
[[nodiscard]] std::string printable(std::string_view line);

// The JSON form: a list of {"keyword", "value", "comment"} objects, with
// "unparsable": true added to a card astropy cannot read. Values are typed:
// a string, true or false, a number, null for an undefined value, a
// two-number list [re, im] for a complex one. An integer within 64 bits
// (signed, or unsigned above) is a JSON integer; beyond them it is a
// string of its digits, since most JSON readers would round it to a
// double without a word. A real too large for a double (astropy's inf)
// is the string "Infinity" or "-Infinity", which JSON has no number for.
[[nodiscard]] nlohmann::ordered_json cardsJson(const std::vector<fitshost::ListedCard>& cards);

}  // namespace fitscli
