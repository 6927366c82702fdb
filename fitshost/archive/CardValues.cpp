// The values of cards as astropy reads them (CardParts.hpp): the syntax
// of numbers, their conversion to integers of any size and to reals as
// Python rounds them, strings with their quotes doubled, the value field
// after the value indicator, and record-valued keywords. Numbers are
// converted with std::from_chars from bounded copies, never from
// NUL-terminated text.
#include "fitshost/archive/CardParts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace fitshost::cardparts {
namespace {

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

}  // namespace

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
        const Text magnitude = digits.substr(first);
        // Built whole rather than by inserting the sign, which GCC 12
        // takes for an overlapping copy (-Wrestrict, a false positive).
        v.text = t[0] == '-' && magnitude != "0" ? "-" + std::string(magnitude) : std::string(magnitude);
        return v;
    }
    v.type = CardValue::Type::Real;
    v.real = realOf(t);
    return v;
}

double asDouble(const CardValue& v) { return v.type == CardValue::Type::Integer ? realOf(v.text) : v.real; }

CardValue stringValue(Text s) {
    CardValue v;
    v.type = CardValue::Type::String;
    v.text = std::string(s);
    return v;
}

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

std::optional<RecordValue> recordAt(Text image) {
    const std::size_t indicator = image.find("= ");
    if (indicator == kNone || indicator > 9) return std::nullopt;
    return recordValue(image.substr(indicator + 2));
}

}  // namespace fitshost::cardparts
