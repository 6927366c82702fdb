// The text and JSON forms of listed cards (HeaderForms.hpp).
#include "cli/HeaderForms.hpp"

#include "fitshost/base/Errors.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace fitscli {
namespace {

using fitshost::CardValue;
using fitshost::ListedCard;

// A card image's bytes.
constexpr std::size_t kCard = 80;

// A continued string as one card: the first card's text up to its '=',
// then the whole value quoted and the joined comments.
std::string continuedLine(const ListedCard& card) {
    // The image of a continued string can run over several cards; only the first one holds the
    // keyword and its '='.
    const std::string_view first = std::string_view(card.image).substr(0, kCard);
    std::string line(first.substr(0, first.find('=') + 1));
    line += " '";
    // FITS writes a quote inside a string as two, so the value it's appears as 'it''s'.
    for (const char c : card.value.text) line += c == '\'' ? "''" : std::string(1, c);
    line += "'";
    if (!card.comment.empty()) line += " / " + card.comment;
    return line;
}

// A card's value in the JSON form, typed as cardsJson says.
nlohmann::ordered_json valueJson(const CardValue& value) {
    // JSON has no number for NaN or the infinities, so they are given as strings. NaN is the one
    // value that differs from itself.
    auto real = [](double x) -> nlohmann::ordered_json {
        if (x != x) return "NaN";
        if (x == std::numeric_limits<double>::infinity()) return "Infinity";
        if (x == -std::numeric_limits<double>::infinity()) return "-Infinity";
        return x;
    };
    switch (value.type) {
        case CardValue::Type::Undefined: return nullptr;
        case CardValue::Type::String: return value.text;
        case CardValue::Type::Logical: return value.logical;
        // Tries the signed type, then the unsigned one, then keeps the digits as text, so that no
        // integer is rounded. 9223372036854775808 is one too large for int64 and comes out
        // unsigned; 99999999999999999999 fits neither and stays a string. Testing r.ptr against
        // end refuses a number that only begins the text.
        case CardValue::Type::Integer: {
            const char* begin = value.text.data();
            const char* end = begin + value.text.size();
            std::int64_t signedValue = 0;
            if (const auto r = std::from_chars(begin, end, signedValue);
                r.ec == std::errc() && r.ptr == end) {
                return signedValue;
            }
            std::uint64_t unsignedValue = 0;
            if (const auto r = std::from_chars(begin, end, unsignedValue);
                r.ec == std::errc() && r.ptr == end) {
                return unsignedValue;
            }
            return value.text;
        }
        case CardValue::Type::Real: return real(value.real);
        case CardValue::Type::Complex:
            return nlohmann::ordered_json::array({real(value.real), real(value.imag)});
    }
    return nullptr;
}

}  // namespace

// Makes a line plain ASCII: the byte 0xE9 becomes the four characters \xe9, and control characters
// are then left to escapeControls.
std::string printable(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        // char may be signed, and a byte from 0x80 up would then be negative and pass the test
        // below as ASCII.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return fitshost::escapeControls(out);
}

// A continued string becomes a single line, however many cards it fills; other images give one
// line for every 80 bytes.
std::string cardsText(const std::vector<ListedCard>& cards) {
    std::string out;
    for (const ListedCard& card : cards) {
        if (card.continued) {
            out += printable(continuedLine(card));
            out += '\n';
            continue;
        }
        for (std::size_t at = 0; at < card.image.size(); at += kCard) {
            // Trailing blanks are padding and are dropped, so a blank card gives an empty line.
            std::string_view line = std::string_view(card.image).substr(at, kCard);
            while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
            out += printable(line);
            out += '\n';
        }
    }
    return out;
}

nlohmann::ordered_json cardsJson(const std::vector<ListedCard>& cards) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ListedCard& card : cards) {
        nlohmann::ordered_json object{
            {"keyword", card.keyword}, {"value", valueJson(card.value)}, {"comment", card.comment}};
        // Written only when true; a card without this key was parsed.
        if (card.unparsable) object["unparsable"] = true;
        list.push_back(std::move(object));
    }
    return list;
}

}  // namespace fitscli
