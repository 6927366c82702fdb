#include "fitshost/archive/HeaderListing.hpp"

#include "fitshost/base/Errors.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace fitshost {
namespace {

using Text = std::string_view;

constexpr std::size_t kCard = 80;
constexpr std::size_t kBlock = 2880;
constexpr std::size_t kKeywordLength = 8;
constexpr std::size_t kNone = Text::npos;

// ---- Text as astropy's card code handles it ------------------------------
// A card is decoded as ASCII with every other byte read as '?', so the
// characters below are all a decoded card can hold.

// What Python's str.strip() removes, among those characters.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool isPrintable(char c) { return c >= ' ' && c <= '~'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }
// The characters of a standard keyword, [A-Z0-9_-].
bool isKeywordChar(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-'; }

Text lstrip(Text s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return s;
}
Text rstrip(Text s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}
Text strip(Text s) { return rstrip(lstrip(s)); }

// s[from:to] with Python's clamping.
Text slice(Text s, std::size_t from, std::size_t to = kNone) {
    to = std::min(to, s.size());
    from = std::min(from, to);
    return s.substr(from, to - from);
}

std::string upper(Text s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool isCommentary(Text keyword) {
    return keyword.empty() || keyword == "COMMENT" || keyword == "HISTORY" || keyword == "END";
}
bool isSpecial(Text keyword) { return isCommentary(keyword) || keyword == "CONTINUE"; }

// Where a regular expression's `$` matches: at the end, or before a
// newline that ends the text.
bool atEnd(Text s, std::size_t p) { return p >= s.size() || (p + 1 == s.size() && s[p] == '\n'); }

std::size_t skipBlanks(Text s, std::size_t p) {
    while (p < s.size() && s[p] == ' ') ++p;
    return p;
}
std::size_t skipDigits(Text s, std::size_t p) {
    while (p < s.size() && isDigit(s[p])) ++p;
    return p;
}

// The text after the value: blanks, then the end or a '/' and the comment.
// `comment` is the text after the '/' and the blanks that follow it.
bool valueTail(Text s, std::size_t p, std::optional<Text>& comment) {
    p = skipBlanks(s, p);
    if (p < s.size() && s[p] == '/') {
        comment = s.substr(skipBlanks(s, p + 1));
        return true;
    }
    comment.reset();
    return atEnd(s, p);
}

// What may follow a string's closing quote: the end, a '/' or a blank.
bool endsString(Text s, std::size_t p) { return atEnd(s, p) || s[p] == '/' || s[p] == ' '; }

// Digits with an optional point, or a point and digits, from p: where
// they end.
std::optional<std::size_t> mantissa(Text s, std::size_t p) {
    if (p < s.size() && s[p] == '.') {
        const std::size_t digits = skipDigits(s, p + 1);
        if (digits == p + 1) return std::nullopt;
        return digits;
    }
    if (p >= s.size() || !isDigit(s[p])) return std::nullopt;
    p = skipDigits(s, p);
    return p < s.size() && s[p] == '.' ? skipDigits(s, p + 1) : p;
}

// A number as astropy's lenient reading takes it: a sign, blanks, a
// mantissa, blanks, and an exponent of d, D, e or E with blanks, sign and
// digits. Returns where it ends.
std::optional<std::size_t> lenientNumber(Text s, std::size_t p) {
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    const std::optional<std::size_t> number = mantissa(s, skipBlanks(s, p));
    if (!number) return std::nullopt;
    p = skipBlanks(s, *number);
    if (p < s.size() && (s[p] == 'd' || s[p] == 'D' || s[p] == 'e' || s[p] == 'E')) {
        std::size_t e = skipBlanks(s, p + 1);
        if (e < s.size() && (s[e] == '+' || s[e] == '-')) e = skipBlanks(s, e + 1);
        const std::size_t digits = skipDigits(s, e);
        if (digits > e) p = digits;
    }
    return p;
}

// A number in the standard's fixed form: sign, mantissa, an exponent of D
// or E. Returns where it ends.
std::optional<std::size_t> strictNumber(Text s, std::size_t p) {
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    const std::optional<std::size_t> number = mantissa(s, p);
    if (!number) return std::nullopt;
    p = *number;
    if (p < s.size() && (s[p] == 'D' || s[p] == 'E')) {
        std::size_t e = p + 1;
        if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
        const std::size_t digits = skipDigits(s, e);
        if (digits > e) p = digits;
    }
    return p;
}

// ---- Values ---------------------------------------------------------------

// A real from text of the form [+-]digits[.digits][e[+-]digits], rounded
// as Python's float() rounds it: to nearest, to infinity beyond the
// largest double and to zero below the smallest.
double realOf(Text t) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Which way it left the range: the power of ten of its first
        // significant digit.
        const std::size_t e = std::min(t.find_first_of("eE"), t.size());
        const Text mantissa = t.substr(0, e);
        const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
        const std::size_t first = mantissa.find_first_not_of("0.");
        std::int64_t power = 0;
        if (first != kNone) {
            power = first < point ? static_cast<std::int64_t>(point - first) - 1
                                  : static_cast<std::int64_t>(point) - static_cast<std::int64_t>(first);
        }
        std::int64_t exponent = 0;
        std::size_t i = e + 1;
        const bool negativeExponent = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        for (; i < t.size() && isDigit(t[i]); ++i) {
            exponent = std::min<std::int64_t>(exponent * 10 + (t[i] - '0'), 1'000'000'000);
        }
        power += negativeExponent ? -exponent : exponent;
        value = power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != t.data() + t.size()) {
        value = 0;
    }
    return negative ? -value : value;
}

// The value of a number's text as astropy converts it: blanks removed, d
// and D read as e and E, then an integer when it is one (any size) and a
// real otherwise.
CardValue numberOf(Text text) {
    std::string t;
    t.reserve(text.size());
    for (const char c : text) {
        if (c == ' ') continue;
        t += c == 'd' ? 'e' : c == 'D' ? 'E' : c;
    }
    CardValue v;
    const std::size_t sign = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    const Text digits = Text(t).substr(sign);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), isDigit)) {
        v.type = CardValue::Type::Integer;
        const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
        v.text = std::string(digits.substr(first));
        if (t[0] == '-' && v.text != "0") v.text.insert(0, "-");
        return v;
    }
    v.type = CardValue::Type::Real;
    v.real = realOf(t);
    return v;
}

// A number's value as a double, as Python's float() of it.
double asDouble(const CardValue& v) { return v.type == CardValue::Type::Integer ? realOf(v.text) : v.real; }

CardValue stringValue(Text s) {
    CardValue v;
    v.type = CardValue::Type::String;
    v.text = std::string(s);
    return v;
}

// s with every '' read as one quote, left to right.
std::string unquoted(Text s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
    }
    return out;
}

// ---- The value field ------------------------------------------------------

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
std::optional<ValueField> readValueField(Text s) {
    ValueField f;
    const std::size_t p = skipBlanks(s, 0);
    if (p < s.size() && s[p] == '\'') {
        // The string ends at the first quote after which the rest of the
        // text reads as a comment; its characters are all printable.
        for (std::size_t q = p + 2; q < s.size() && isPrintable(s[q - 1]); ++q) {
            if (s[q] == '\'' && endsString(s, q + 1) && valueTail(s, q + 1, f.comment)) {
                f.kind = ValueField::Kind::String;
                f.text = s.substr(p + 1, q - p - 1);
                return f;
            }
        }
        if (p + 1 < s.size() && s[p + 1] == '\'' && endsString(s, p + 2) && valueTail(s, p + 2, f.comment)) {
            f.kind = ValueField::Kind::String;
            f.text = s.substr(p + 1, 0);
            return f;
        }
    }
    if (p < s.size() && (s[p] == 'T' || s[p] == 'F') && valueTail(s, p + 1, f.comment)) {
        f.kind = ValueField::Kind::Logical;
        f.logical = s[p] == 'T';
        return f;
    }
    if (const std::optional<std::size_t> end = lenientNumber(s, p); end && valueTail(s, *end, f.comment)) {
        f.kind = ValueField::Kind::Number;
        f.text = s.substr(p, *end - p);
        return f;
    }
    if (p < s.size() && s[p] == '(') {
        const std::size_t realStart = skipBlanks(s, p + 1);
        if (const std::optional<std::size_t> realEnd = lenientNumber(s, realStart)) {
            const std::size_t comma = skipBlanks(s, *realEnd);
            if (comma < s.size() && s[comma] == ',') {
                const std::size_t imagStart = skipBlanks(s, comma + 1);
                if (const std::optional<std::size_t> imagEnd = lenientNumber(s, imagStart)) {
                    const std::size_t close = skipBlanks(s, *imagEnd);
                    if (close < s.size() && s[close] == ')' && valueTail(s, close + 1, f.comment)) {
                        f.kind = ValueField::Kind::Complex;
                        f.text = s.substr(realStart, *realEnd - realStart);
                        f.imag = s.substr(imagStart, *imagEnd - imagStart);
                        return f;
                    }
                }
            }
        }
    }
    if (valueTail(s, p, f.comment)) return f;
    return std::nullopt;
}

CardValue valueOf(const ValueField& f) {
    CardValue v;
    switch (f.kind) {
        case ValueField::Kind::Undefined: break;
        case ValueField::Kind::String: return stringValue(rstrip(unquoted(f.text)));
        case ValueField::Kind::Logical:
            v.type = CardValue::Type::Logical;
            v.logical = f.logical;
            break;
        case ValueField::Kind::Number: return numberOf(f.text);
        case ValueField::Kind::Complex: {
            // real + imag * 1j in Python's complex arithmetic, signed zeros
            // and all.
            const double re = asDouble(numberOf(f.text));
            const double im = asDouble(numberOf(f.imag));
            v.type = CardValue::Type::Complex;
            v.real = re + (im * 0.0 - 0.0 * 1.0);
            v.imag = im * 1.0 + 0.0 * 0.0;
            break;
        }
    }
    return v;
}

// ---- Record-valued keywords ("DP1 = 'AXIS.1: 1'") -------------------------

// A field specifier: identifiers ([a-zA-Z_]\w*) joined by points, each
// optionally followed by a point and digits.
bool isFieldSpecifier(Text s) {
    bool afterIdentifier = false;
    for (std::size_t start = 0;;) {
        const std::size_t point = s.find('.', start);
        const Text token = slice(s, start, point);
        if (token.empty()) return false;
        if (isLetter(token[0]) || token[0] == '_') {
            if (!std::all_of(token.begin(), token.end(), isWordChar)) return false;
            afterIdentifier = true;
        } else {
            if (start == 0 || !afterIdentifier || !std::all_of(token.begin(), token.end(), isDigit))
                return false;
            afterIdentifier = false;
        }
        if (point == kNone) return true;
        start = point + 1;
    }
}

struct RecordValue {
    std::string fieldSpecifier;
    Text number;  // the value's text, a number in fixed format
};

// The record of a value field `rest` ("'AXIS.1: 1' / comment"). A value
// with a D exponent, which astropy's conversion refuses (the header then
// cannot be read at all), is taken for no record: the card reads as the
// string it holds.
std::optional<RecordValue> recordValue(Text rest) {
    rest = lstrip(rest);
    const std::size_t colonBlank = rest.find(": ");
    if (rest.empty() || rest[0] != '\'' || colonBlank == kNone || colonBlank < 2) return std::nullopt;
    const std::size_t colon = rest.find(':', 1);
    const Text field = rest.substr(1, colon - 1);
    if (!isFieldSpecifier(field) || colon + 1 >= rest.size() || rest[colon + 1] != ' ') return std::nullopt;
    const std::size_t start = skipBlanks(rest, colon + 1);
    const std::optional<std::size_t> end = strictNumber(rest, start);
    if (!end || *end >= rest.size() || rest[*end] != '\'') return std::nullopt;
    const Text number = rest.substr(start, *end - start);
    if (number.find('D') != kNone) return std::nullopt;
    std::size_t p = skipBlanks(rest, *end + 1);
    if (!atEnd(rest, p)) {
        if (rest[p] != '/') return std::nullopt;
        p = skipBlanks(rest, p + 1);
        while (p < rest.size() && isPrintable(rest[p])) ++p;
        if (!atEnd(rest, p)) return std::nullopt;
    }
    return RecordValue{std::string(field), number};
}

// The record of a whole card image whose value indicator ("= ") is in
// its first ten columns, as astropy looks for one before reading a value.
std::optional<RecordValue> recordAt(Text image) {
    const std::size_t indicator = image.find("= ");
    if (indicator == kNone || indicator > 9) return std::nullopt;
    return recordValue(image.substr(indicator + 2));
}

// ---- One card image, as astropy's Card reads it ---------------------------

struct Keyword {
    std::string name;
    bool hierarch = false;
    bool invalid = false;  // no value indicator where one belongs: read as commentary
    std::optional<double> record;
};

// `image` is one card image or a CONTINUE run's images, decoded.
Keyword readKeyword(Text image) {
    Keyword k;
    Text name = strip(slice(image, 0, kKeywordLength));
    std::string nameUpper = upper(name);
    if (isSpecial(nameUpper)) {
        k.name = std::move(nameUpper);
        return k;
    }
    if (nameUpper == "HIERARCH" && image.size() > kKeywordLength && image[kKeywordLength] == ' ' &&
        image.find('=') != kNone) {
        k.hierarch = true;
        k.name = std::string(strip(slice(image.substr(0, image.find('=')), 9)));
        return k;
    }
    const std::size_t indicator = image.find("= ");
    if (indicator == kNone || indicator > kKeywordLength) {
        k.invalid = true;
        k.name = std::string(name);
        return k;
    }
    if (indicator < kKeywordLength) {
        // astropy cuts the stripped keyword field where the indicator
        // stands in the card.
        name = slice(name, 0, indicator);
        nameUpper.resize(std::min(indicator, nameUpper.size()));
    }
    if (const std::optional<RecordValue> record = recordValue(image.substr(indicator + 2))) {
        k.name = upper(name) + "." + record->fieldSpecifier;
        k.record = asDouble(numberOf(record->number));
        return k;
    }
    k.name = std::move(nameUpper);
    return k;
}

struct Reading {
    std::string keyword;
    std::optional<CardValue> value;  // nothing: astropy cannot read it
    CardValue fixed;                 // then, what astropy's fix makes of it
    std::string comment;
    // A CONTINUE run that cannot be joined: a card of it holds no string.
    bool unjoinable = false;
    bool commentary = false;  // the value is the card's text from column 9
};

Reading readCard(Text image);

struct Split {
    std::string keyword;
    std::string valueComment;
};

// The card cut into its keyword and the text after the value indicator
// (astropy's Card._split); for a CONTINUE run, the run's strings joined
// into one quoted string and its comments after it. Nothing when the run
// cannot be joined.
std::optional<Split> split(Text image, const Keyword& k) {
    if (image.size() > kCard) {
        std::string values;
        std::string comments;
        bool anyComment = false;
        std::string first;
        bool firstIsCommentary = false;
        for (std::size_t at = 0; at + kCard <= image.size(); at += kCard) {
            const Text sub = image.substr(at, kCard);
            const Keyword subKeyword = readKeyword(sub);
            if (at > 0 && !isSpecial(upper(subKeyword.name))) return std::nullopt;
            const Reading reading = readCard(sub);
            if (!reading.value || reading.value->type != CardValue::Type::String) return std::nullopt;
            const std::optional<Split> parts = split(sub, subKeyword);
            if (!parts) return std::nullopt;
            if (at == 0) {
                first = parts->keyword;
                firstIsCommentary = isCommentary(first);
            }
            if (firstIsCommentary) {
                values += parts->valueComment;
                continue;
            }
            // The card's string, found as the first quote after which a
            // blank, a '/' or the end follows; its comment after a '/'.
            const Text vc = parts->valueComment;
            std::optional<Text> content;
            std::size_t after = 0;
            if (!vc.empty() && vc[0] == '\'') {
                for (std::size_t q = 2; q < vc.size() && isPrintable(vc[q - 1]); ++q) {
                    if (vc[q] == '\'' && endsString(vc, q + 1)) {
                        content = vc.substr(1, q - 1);
                        after = q + 1;
                        break;
                    }
                }
                if (!content && vc.size() > 1 && vc[1] == '\'' && endsString(vc, 2)) {
                    content = vc.substr(1, 0);
                    after = 2;
                }
            }
            std::string part = unquoted(rstrip(content.value_or(Text())));
            if (!part.empty() && part.back() == '&') part.pop_back();
            values += part;
            const std::size_t slash = skipBlanks(vc, after);
            if (slash < vc.size() && vc[slash] == '/') {
                const Text comment = vc.substr(skipBlanks(vc, slash + 1));
                if (!comment.empty()) {
                    if (anyComment) comments += ' ';
                    comments += rstrip(comment);
                    anyComment = true;
                }
            }
        }
        if (firstIsCommentary) return Split{first, values};
        return Split{first, "'" + values + "' / " + comments};
    }
    Text keyword;
    Text valueComment;
    if (isSpecial(k.name)) {
        const std::size_t blank = image.find(' ');
        if (blank == kNone) return std::nullopt;
        keyword = image.substr(0, blank);
        valueComment = image.substr(blank + 1);
    } else {
        const Text indicator = k.hierarch ? "=" : "= ";
        const std::size_t at = image.find(indicator);
        if (at == kNone || (at > 10 && image.substr(0, 9) != "HIERARCH ")) {
            keyword = slice(image, 0, kKeywordLength);
            valueComment = slice(image, kKeywordLength);
        } else {
            keyword = image.substr(0, at);
            valueComment = image.substr(at + indicator.size());
        }
    }
    return Split{std::string(strip(keyword)), std::string(strip(valueComment))};
}

Reading readCard(Text image) {
    Reading r;
    const Keyword k = readKeyword(image);
    r.keyword = k.name;
    std::optional<Split> parts;
    bool splitDone = false;
    auto splitOnce = [&]() -> const std::optional<Split>& {
        if (!splitDone) {
            parts = split(image, k);
            splitDone = true;
        }
        return parts;
    };

    if (isCommentary(upper(k.name)) || k.invalid) {
        r.value = stringValue(rstrip(slice(image, kKeywordLength)));
        r.commentary = true;
    } else if (k.record) {
        r.value = CardValue{};
        r.value->type = CardValue::Type::Real;
        r.value->real = *k.record;
    } else if (const std::optional<RecordValue> record = recordAt(image)) {
        // Found only here (a CONTINUE or HIERARCH card), astropy keeps the
        // record's number as it converts it, an integer or a real.
        r.value = numberOf(record->number);
    } else if (const std::optional<Split>& s = splitOnce(); !s) {
        r.unjoinable = true;
    } else if (const std::optional<ValueField> field = readValueField(s->valueComment)) {
        r.value = valueOf(*field);
    }

    if (isCommentary(k.name) || k.invalid) return r;
    const std::optional<Split>& s = splitOnce();
    if (!s) {
        r.unjoinable = true;
        return r;
    }
    if (const std::optional<ValueField> field = readValueField(s->valueComment)) {
        if (field->comment) r.comment = std::string(rstrip(*field->comment));
    } else if (const std::size_t slash = s->valueComment.find('/'); slash != kNone) {
        r.comment = std::string(strip(Text(s->valueComment).substr(slash + 1)));
    }
    if (!r.value) {
        // astropy's fix of an unreadable value: the text before the first
        // '/' as a string, the text after it as the comment.
        const Text vc = s->valueComment;
        r.fixed = stringValue(strip(vc.substr(0, vc.find('/'))));
    }
    return r;
}

// The card text as astropy decodes it: every byte above 0x7F is '?'.
std::string decoded(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size(), '?');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] < 0x80) out[i] = static_cast<char>(bytes[i]);
    }
    return out;
}

// Where astropy's reader ends a header. Its fast reader ends it at a card
// of "END" and 77 blanks, and gives way to its full reader when a block it
// reads holds a byte beyond ASCII; the full reader ends it at any card of
// "END" followed by a character no keyword holds. Without such a card,
// the header ends where the walk over the units ended it (columns 1-8
// "END"), or with the bytes given.
std::size_t endOf(std::span<const std::uint8_t> header) {
    const std::size_t cards = header.size() / kCard;
    auto card = [&](std::size_t i) { return header.data() + i * kCard; };
    std::size_t end = cards;
    for (std::size_t i = 0; i < cards && end == cards; ++i) {
        if (std::memcmp(card(i), "END", 3) == 0 &&
            std::all_of(card(i) + 3, card(i) + kCard, [](std::uint8_t c) { return c == ' '; })) {
            end = i;
        }
    }
    if (end == cards) {
        for (std::size_t i = 0; i < cards && end == cards; ++i) {
            if (std::memcmp(card(i), "END     ", 8) == 0) end = i;
        }
    }
    const std::size_t blocks = std::min(header.size(), (end * kCard / kBlock + 1) * kBlock);
    if (std::any_of(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(blocks),
                    [](std::uint8_t c) { return c >= 0x80; })) {
        for (std::size_t i = 0; i < end; ++i) {
            if (std::memcmp(card(i), "END", 3) == 0 && !isKeywordChar(static_cast<char>(card(i)[3])))
                return i;
        }
    }
    return end;
}

void appendCard(std::vector<ListedCard>& out, std::span<const std::uint8_t> raw) {
    const std::string image = decoded(raw);
    Reading r = readCard(image);
    if (r.unjoinable && raw.size() > kCard) {
        for (std::size_t at = 0; at < raw.size(); at += kCard) appendCard(out, raw.subspan(at, kCard));
        return;
    }
    ListedCard card;
    card.keyword = std::move(r.keyword);
    card.unparsable = !r.value || r.unjoinable;
    if (r.value) {
        card.value = std::move(*r.value);
    } else if (r.unjoinable) {
        card.value = stringValue(rstrip(slice(image, kKeywordLength)));
    } else {
        card.value = std::move(r.fixed);
    }
    card.comment = std::move(r.comment);
    card.image.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    card.continued =
        raw.size() > kCard && !r.commentary && !card.unparsable && card.value.type == CardValue::Type::String;
    out.push_back(std::move(card));
}

// ---- The image header of a tile-compressed image --------------------------

// astropy's normalize_keyword: the key a header looks its cards up by.
std::string normalized(Text keyword) {
    if (keyword.size() <= kKeywordLength && std::all_of(keyword.begin(), keyword.end(), isKeywordChar)) {
        return std::string(keyword);
    }
    if (const std::size_t point = keyword.find('.'); point != kNone) {
        const Text name = keyword.substr(0, point);
        if (!name.empty() && (isLetter(name[0]) || name[0] == '_') &&
            std::all_of(name.begin(), name.end(), isWordChar) &&
            isFieldSpecifier(keyword.substr(point + 1))) {
            return upper(strip(name)) + std::string(keyword.substr(point));
        }
    }
    if (keyword.size() > 9 && upper(keyword.substr(0, 9)) == "HIERARCH ")
        return upper(strip(keyword.substr(9)));
    return upper(strip(keyword));
}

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

// A card image in the standard's fixed format, for a card the image's
// header makes rather than copies.
std::string formattedCard(Text keyword, const CardValue& value, Text comment) {
    std::string field;
    auto right = [](std::string s) { return s.size() < 20 ? std::string(20 - s.size(), ' ') + s : s; };
    switch (value.type) {
        case CardValue::Type::Undefined: break;
        case CardValue::Type::String:
            if (value.text.empty()) {
                field = "''";
            } else {
                field = "'";
                for (const char c : value.text) field += c == '\'' ? "''" : std::string(1, c);
                if (field.size() < 9) field.resize(9, ' ');
                field += "'";
                if (field.size() < 20) field.resize(20, ' ');
            }
            break;
        case CardValue::Type::Logical: field = right(value.logical ? "T" : "F"); break;
        case CardValue::Type::Integer: field = right(value.text); break;
        case CardValue::Type::Real:
        case CardValue::Type::Complex: {
            auto real = [](double x) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.16G", x);
                std::string s = buffer;
                if (s.find_first_of(".E") == std::string::npos) s += ".0";
                return s;
            };
            field = right(value.type == CardValue::Type::Real
                              ? real(value.real)
                              : "(" + real(value.real) + ", " + real(value.imag) + ")");
            break;
        }
    }
    std::string card(keyword);
    card.resize(kKeywordLength, ' ');
    card += "= " + field;
    if (!comment.empty()) card += " / " + std::string(comment);
    card.resize(kCard, ' ');
    return card;
}

// A standard card `from` under another keyword, when it reads the same
// renamed (its value indicator in columns 9 and 10).
std::optional<std::string> renamedCard(const ListedCard& from, Text keyword) {
    if (from.image.size() != kCard || from.image.compare(8, 2, "= ") != 0 ||
        upper(Text(from.image).substr(0, 8)) == "HIERARCH") {
        return std::nullopt;
    }
    std::string card = from.image;
    std::memset(card.data(), ' ', kKeywordLength);
    std::memcpy(card.data(), keyword.data(), std::min(keyword.size(), kKeywordLength));
    return card;
}

// The list of cards that CompImageHDU.header edits, with the semantics of
// the astropy Header operations it calls: lookups by normalized keyword,
// insertions that give up a blank card at the end, appends placed before
// the trailing commentary.
class EditedHeader {
public:
    struct Entry {
        ListedCard card;
        std::string key;  // normalized keyword
        bool blank = false;
        std::size_t images = 1;  // card images it takes when written
    };

    explicit EditedHeader(const std::vector<ListedCard>& cards) {
        entries_.reserve(cards.size());
        for (const ListedCard& card : cards) {
            Entry e{card, normalized(card.keyword), false,
                    std::max<std::size_t>(1, card.image.size() / kCard)};
            e.blank = card.image.size() == kCard && card.image.find_first_not_of(' ') == std::string::npos;
            entries_.push_back(std::move(e));
        }
    }

    [[nodiscard]] std::vector<Entry>& entries() { return entries_; }

    [[nodiscard]] std::optional<std::size_t> find(Text keyword) const {
        const std::string key = normalized(keyword);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].key == key) return i;
        }
        return std::nullopt;
    }
    [[nodiscard]] bool contains(Text keyword) const { return find(keyword).has_value(); }
    // The value as header[keyword] gives it: nothing for an undefined one.
    [[nodiscard]] std::optional<CardValue> value(Text keyword) const {
        const std::optional<std::size_t> i = find(keyword);
        if (!i || entries_[*i].card.value.type == CardValue::Type::Undefined) return std::nullopt;
        return entries_[*i].card.value;
    }
    [[nodiscard]] const ListedCard& card(Text keyword) const { return entries_[*find(keyword)].card; }

    // Header._countblanks: blank cards at the end, the first card never
    // counted (and none counted when all the others are blank).
    [[nodiscard]] std::size_t countBlanks() const {
        for (std::size_t i = 1; i < entries_.size(); ++i) {
            if (!entries_[entries_.size() - i].blank) return i - 1;
        }
        return 0;
    }

    void eraseAll(Text keyword) {
        const std::string key = normalized(keyword);
        std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
    }

    // Where a card goes: before or after a card given by index or keyword.
    struct Place {
        bool after = false;
        std::optional<std::size_t> index;
        std::string keyword;
    };

    // Header.set(keyword, value, comment, before/after): `value` nothing
    // keeps an existing card's value, `comment` nothing its comment;
    // `image` is the card's text form.
    void set(Text keyword, std::optional<CardValue> value, std::optional<std::string> comment,
             const std::optional<Place>& place, const ListedCard* from) {
        if (!isCommentary(keyword)) {
            if (const std::optional<std::size_t> i = find(keyword)) {
                Entry& e = entries_[*i];
                const bool fromCard = from != nullptr && value && comment;
                if (value) e.card.value = std::move(*value);
                if (comment) e.card.comment = std::move(*comment);
                e.card.image = made(keyword, e.card, fromCard ? from : nullptr);
                e.card.continued = false;
                e.card.unparsable = false;
                e.images = 1;
                if (place) move(*i, *place);
                return;
            }
        }
        Entry e;
        const bool fromCard = from != nullptr && value && comment;
        e.card.keyword = std::string(keyword);
        if (value) e.card.value = std::move(*value);
        e.card.comment = comment.value_or(std::string());
        e.card.image = made(keyword, e.card, fromCard ? from : nullptr);
        e.key = normalized(keyword);
        if (place) {
            insert(insertionIndex(*place), std::move(e));
        } else {
            append(std::move(e));
        }
    }

    // Header.append() of a blank card at the very end.
    void appendBlank() {
        Entry e;
        e.card.value = stringValue("");
        e.card.image = std::string(kCard, ' ');
        e.key = "";
        e.blank = true;
        entries_.push_back(std::move(e));
    }

    std::vector<ListedCard> cards() && {
        std::vector<ListedCard> out;
        out.reserve(entries_.size());
        for (Entry& e : entries_) out.push_back(std::move(e.card));
        return out;
    }

private:
    static std::string made(Text keyword, const ListedCard& card, const ListedCard* from) {
        if (from != nullptr) {
            if (std::optional<std::string> renamed = renamedCard(*from, keyword)) return std::move(*renamed);
        }
        return formattedCard(keyword, card.value, card.comment);
    }

    std::size_t insertionIndex(const Place& place) const {
        std::size_t idx = place.index ? *place.index : find(place.keyword).value_or(entries_.size());
        return place.after ? idx + 1 : idx;
    }

    // Header._relativeinsert(card, replace=True) of the card at `from`.
    void move(std::size_t from, const Place& place) {
        const std::size_t to = insertionIndex(place);
        if (to >= entries_.size() && from + 1 == entries_.size()) return;
        if (!place.after ? from + 1 == to : from == to) return;
        Entry e = std::move(entries_[from]);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(from));
        insert(insertionIndex(place), std::move(e));
    }

    // Header.insert(idx, card): at the end, a plain append; elsewhere the
    // card takes the place of blank cards at the end.
    void insert(std::size_t idx, Entry e) {
        if (idx >= entries_.size()) {
            entries_.push_back(std::move(e));
            return;
        }
        const std::size_t images = e.images;
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(idx), std::move(e));
        useBlanks(images);
    }

    // Header.append(card): after the last card that is neither blank nor
    // (for a card that is not commentary itself) commentary.
    void append(Entry e) {
        std::size_t idx = entries_.size();
        while (idx > 0 && entries_[idx - 1].blank) --idx;
        if (!isCommentary(e.card.keyword)) {
            while (idx > 0 && isCommentary(entries_[idx - 1].card.keyword)) --idx;
        }
        const std::size_t images = e.images;
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(idx), std::move(e));
        if (countBlanks() > 0) useBlanks(images);
    }

    void useBlanks(std::size_t count) {
        for (std::size_t i = 0; i < count && !entries_.empty() && entries_.back().blank; ++i)
            entries_.pop_back();
    }

    std::vector<Entry> entries_;
};

}  // namespace

std::vector<ListedCard> headerCards(std::span<const std::uint8_t> header) {
    std::vector<ListedCard> out;
    const std::size_t end = endOf(header);
    for (std::size_t i = 0; i < end;) {
        std::size_t next = i + 1;
        while (next < end && std::memcmp(header.data() + next * kCard, "CONTINUE", 8) == 0) ++next;
        appendCard(out, header.subspan(i * kCard, (next - i) * kCard));
        i = next;
    }
    return out;
}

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

std::vector<ListedHeader> listHeaders(const FileReader& read, std::uint64_t fileSize) {
    return listHeaders(read, fitsUnits(read, fileSize));
}

std::vector<ListedHeader> listHeaders(const FileReader& read, const std::vector<FitsUnit>& units) {
    std::vector<ListedHeader> out;
    std::vector<std::uint8_t> bytes;
    for (const FitsUnit& unit : units) {
        bytes.resize(static_cast<std::size_t>(unit.dataOffset - unit.headerOffset));
        bytes.resize(read(unit.headerOffset, bytes.data(), bytes.size()));
        ListedHeader header;
        header.unit = unit;
        header.cards = headerCards(bytes);
        if (unit.kind == FitsUnit::Kind::TileCompressed) {
            if (std::optional<std::vector<ListedCard>> image = tileImageCards(header.cards)) {
                header.stored = std::move(header.cards);
                header.cards = std::move(*image);
            } else {
                header.note =
                    "the tile-compressed image's header cannot be made from its table's cards (ZBITPIX, "
                    "ZNAXIS or a ZNAXISn is missing or not a count, or a stray NAXISn is repeated): the "
                    "table's cards are shown";
            }
        }
        out.push_back(std::move(header));
    }
    return out;
}

std::vector<ListedHeader> listHeaders(std::span<const std::uint8_t> file) {
    return listHeaders(memoryReader(file), file.size());
}

}  // namespace fitshost
