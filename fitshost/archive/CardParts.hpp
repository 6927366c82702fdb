// What the files of the header listing share (HeaderListing.hpp): text as
// astropy's card code handles it, and the values of a card's value field
// (CardValues.cpp), which the reading of card images (CardReading.cpp) and
// the image header of a tile-compressed table (EditedHeader.cpp,
// TileImageHeader.cpp) use. Private to the listing.
#pragma once

#include "fitshost/archive/HeaderListing.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fitshost::cardparts {

using Text = std::string_view;

inline constexpr std::size_t kCard = 80;
inline constexpr std::size_t kBlock = 2880;
inline constexpr std::size_t kKeywordLength = 8;
inline constexpr std::size_t kNone = Text::npos;

// ---- Text as astropy's card code handles it ------------------------------
// A card is decoded as ASCII with every other byte read as '?', so the
// characters below are all a decoded card can hold.

// What Python's str.strip() removes, among those characters.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
inline bool isPrintable(char c) { return c >= ' ' && c <= '~'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }
// The characters of a standard keyword, [A-Z0-9_-].
inline bool isKeywordChar(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-'; }

inline Text lstrip(Text s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return s;
}
inline Text rstrip(Text s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}
inline Text strip(Text s) { return rstrip(lstrip(s)); }

// s[from:to] with Python's clamping.
inline Text slice(Text s, std::size_t from, std::size_t to = kNone) {
    to = std::min(to, s.size());
    from = std::min(from, to);
    return s.substr(from, to - from);
}

inline std::string upper(Text s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

inline bool isCommentary(Text keyword) {
    return keyword.empty() || keyword == "COMMENT" || keyword == "HISTORY" || keyword == "END";
}
inline bool isSpecial(Text keyword) { return isCommentary(keyword) || keyword == "CONTINUE"; }

// Where a regular expression's `$` matches: at the end, or before a
// newline that ends the text.
inline bool atEnd(Text s, std::size_t p) { return p >= s.size() || (p + 1 == s.size() && s[p] == '\n'); }

inline std::size_t skipBlanks(Text s, std::size_t p) {
    while (p < s.size() && s[p] == ' ') ++p;
    return p;
}
inline std::size_t skipDigits(Text s, std::size_t p) {
    while (p < s.size() && isDigit(s[p])) ++p;
    return p;
}

// What may follow a string's closing quote: the end, a '/' or a blank.
inline bool endsString(Text s, std::size_t p) { return atEnd(s, p) || s[p] == '/' || s[p] == ' '; }

// ---- Values (CardValues.cpp) ----------------------------------------------

// The value of a number's text as astropy converts it: blanks removed, d
// and D read as e and E, then an integer when it is one (any size) and a
// real otherwise.
[[nodiscard]] CardValue numberOf(Text text);

// A number's value as a double, as Python's float() of it.
[[nodiscard]] double asDouble(const CardValue& v);

[[nodiscard]] CardValue stringValue(Text s);

// s with every '' read as one quote, left to right.
[[nodiscard]] std::string unquoted(Text s);

struct ValueField {
    enum class Kind { Undefined, String, Logical, Number, Complex };
    Kind kind = Kind::Undefined;
    Text text;  // String: between the quotes; Number: the number; Complex: the real part
    Text imag;  // Complex: the imaginary part
    bool logical = false;
    std::optional<Text> comment;
};

// The value and comment of the text after the value indicator, as
// astropy's lenient reading matches them: a string, T or F, a number or a
// complex pair, each followed by blanks and an optional '/' comment, or
// no value. Nothing when the text is none of these.
[[nodiscard]] std::optional<ValueField> readValueField(Text s);

[[nodiscard]] CardValue valueOf(const ValueField& f);

// ---- Record-valued keywords ("DP1 = 'AXIS.1: 1'", CardValues.cpp) ---------

// A field specifier: identifiers ([a-zA-Z_]\w*) joined by points, each
// optionally followed by a point and digits.
[[nodiscard]] bool isFieldSpecifier(Text s);

struct RecordValue {
    std::string fieldSpecifier;
    Text number;  // the value's text, a number in fixed format
};

// The record of a value field `rest` ("'AXIS.1: 1' / comment"). A value
// with a D exponent, which astropy's conversion refuses (the header then
// cannot be read at all), is taken for no record: the card reads as the
// string it holds.
[[nodiscard]] std::optional<RecordValue> recordValue(Text rest);

// The record of a whole card image whose value indicator ("= ") is in
// its first ten columns, as astropy looks for one before reading a value.
[[nodiscard]] std::optional<RecordValue> recordAt(Text image);

}  // namespace fitshost::cardparts
