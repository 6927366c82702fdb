// The cards of one header as astropy's Card reads them (HeaderListing.hpp):
// where astropy ends the header, each card image's keyword (HIERARCH,
// record-valued and invalid keywords included), its value and comment,
// CONTINUE runs joined into one card, and what astropy's fix makes of a
// card it cannot read. The values themselves are CardValues.cpp's.
#include "fitshost/archive/CardParts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace fitshost {
namespace {

using namespace cardparts;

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
// "END" followed by a character no keyword holds. A header with no card of
// "END" and 77 blanks sends the fast reader on past it, to the end of the
// file or to data beyond ASCII, where it gives way too: such a header is
// the full reader's. (When the bytes past it are ASCII and hold such a
// card, astropy reads them into this header, a layout the walk does not
// share.) Without a card the full reader takes for END, the header ends
// where the walk over the units ended it (columns 1-8 "END"), or with the
// bytes given.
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
    bool fullReader = end == cards;
    if (end == cards) {
        for (std::size_t i = 0; i < cards && end == cards; ++i) {
            if (std::memcmp(card(i), "END     ", 8) == 0) end = i;
        }
    }
    const std::size_t blocks = std::min(header.size(), (end * kCard / kBlock + 1) * kBlock);
    fullReader =
        fullReader || std::any_of(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(blocks),
                                  [](std::uint8_t c) { return c >= 0x80; });
    if (fullReader) {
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

}  // namespace fitshost
