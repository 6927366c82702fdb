// The edited header's cards and operations (EditedHeader.hpp), each as
// the astropy Header operation it stands for does it.
#include "fitshost/archive/EditedHeader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace fitshost::cardparts {
namespace {

// astropy's normalize_keyword: the key a header looks its cards up by.
std::string normalized(Text keyword) {
    // An empty keyword passes this test too and gives the key "", the one appendBlank() stores.
    if (keyword.size() <= kKeywordLength && std::all_of(keyword.begin(), keyword.end(), isKeywordChar)) {
        return std::string(keyword);
    }
    // Only the part before the first point is folded to upper case, so a keyword like dp1.axis.1,
    // when its tail is a field specifier, gets the key DP1.axis.1.
    if (const std::size_t point = keyword.find('.'); point != kNone) {
        const Text name = keyword.substr(0, point);
        if (!name.empty() && (isLetter(name[0]) || name[0] == '_') &&
            std::all_of(name.begin(), name.end(), isWordChar) &&
            isFieldSpecifier(keyword.substr(point + 1))) {
            return upper(strip(name)) + std::string(keyword.substr(point));
        }
    }
    // The prefix is dropped, so "HIERARCH eso ins" and "ESO INS" share one key. The length test
    // leaves a bare "HIERARCH " to the last line.
    if (keyword.size() > 9 && upper(keyword.substr(0, 9)) == "HIERARCH ")
        return upper(strip(keyword.substr(9)));
    return upper(strip(keyword));
}

// A card image in the standard's fixed format, for a card the image's
// header makes rather than copies.
std::string formattedCard(Text keyword, const CardValue& value, Text comment) {
    std::string field;
    // Right-aligns in 20 characters. After 8 for the keyword and 2 for "= ", the value ends in
    // column 30, as fixed format asks.
    auto right = [](std::string s) { return s.size() < 20 ? std::string(20 - s.size(), ' ') + s : s; };
    switch (value.type) {
        case CardValue::Type::Undefined: break;
        case CardValue::Type::String:
            if (value.text.empty()) {
                field = "''";
            } else {
                field = "'";
                // A quote inside the string is doubled, so O'HARA is written as 'O''HARA'.
                for (const char c : value.text) field += c == '\'' ? "''" : std::string(1, c);
                // Nine counts the opening quote, so the text is padded to at least 8 characters
                // before the closing quote: "ab" gets six blanks.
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
                // %G drops the point from whole numbers, and 2.0 would come out as the integer
                // "2"; this makes it "2.0". A number with an exponent is left alone.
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
    // The resize pads a short card and also cuts a long one, losing text from the right, where the
    // comment stands.
    card.resize(kCard, ' ');
    return card;
}

// A standard card `from` under another keyword, when it reads the same
// renamed (its value indicator in columns 9 and 10).
std::optional<std::string> renamedCard(const ListedCard& from, Text keyword) {
    // The size test also turns away cards that span several images, which cannot be renamed by
    // changing one keyword field.
    if (from.image.size() != kCard || from.image.compare(8, 2, "= ") != 0 ||
        upper(Text(from.image).substr(0, 8)) == "HIERARCH") {
        return std::nullopt;
    }
    std::string card = from.image;
    // Blanks first, or a shorter name would keep the tail of the old one: NAXIS1 over ZNAXIS1
    // would read NAXIS11.
    std::memset(card.data(), ' ', kKeywordLength);
    std::memcpy(card.data(), keyword.data(), std::min(keyword.size(), kKeywordLength));
    return card;
}

}  // namespace

EditedHeader::EditedHeader(const std::vector<ListedCard>& cards) {
    entries_.reserve(cards.size());
    for (const ListedCard& card : cards) {
        // A long string held as three card images counts as 3, so that an insertion knows how many
        // blank cards to give up.
        Entry e{card, normalized(card.keyword), false, std::max<std::size_t>(1, card.image.size() / kCard)};
        e.blank = card.image.size() == kCard && card.image.find_first_not_of(' ') == std::string::npos;
        entries_.push_back(std::move(e));
    }
}

// Linear search for the first match; later cards with the same key, such as repeated commentary,
// are not reached.
std::optional<std::size_t> EditedHeader::find(Text keyword) const {
    const std::string key = normalized(keyword);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].key == key) return i;
    }
    return std::nullopt;
}

// An absent card and an undefined value look the same here; contains() tells them apart.
std::optional<CardValue> EditedHeader::value(Text keyword) const {
    const std::optional<std::size_t> i = find(keyword);
    if (!i || entries_[*i].card.value.type == CardValue::Type::Undefined) return std::nullopt;
    return entries_[*i].card.value;
}

std::size_t EditedHeader::countBlanks() const {
    // Walks back from the last entry and stops short of entry 0. Of five cards with the last two
    // blank, i = 3 meets a card that is not blank and 2 is returned.
    for (std::size_t i = 1; i < entries_.size(); ++i) {
        if (!entries_[entries_.size() - i].blank) return i - 1;
    }
    return 0;
}

void EditedHeader::eraseAll(Text keyword) {
    const std::string key = normalized(keyword);
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

void EditedHeader::set(Text keyword, std::optional<CardValue> value, std::optional<std::string> comment,
                       const std::optional<Place>& place, const ListedCard* from) {
    // Commentary keywords may repeat, so they skip the lookup and add a new card each time.
    if (!isCommentary(keyword)) {
        if (const std::optional<std::size_t> i = find(keyword)) {
            Entry& e = entries_[*i];
            const bool fromCard = from != nullptr && value && comment;
            if (value) e.card.value = std::move(*value);
            if (comment) e.card.comment = std::move(*comment);
            // Made after the value and comment are stored, because formattedCard() reads them from
            // the card.
            e.card.image = made(keyword, e.card, fromCard ? from : nullptr);
            // The new image is a single card, whatever the old one was, so the marks of the old
            // image are cleared.
            e.card.continued = false;
            e.card.unparsable = false;
            e.images = 1;
            // Comes last, since move() erases and reinserts the entry and `e` no longer refers to
            // it afterwards.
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

void EditedHeader::appendBlank() {
    Entry e;
    e.card.value = stringValue("");
    e.card.image = std::string(kCard, ' ');
    e.key = "";
    e.blank = true;
    // Pushed directly, because append() would step back over the blanks already there.
    entries_.push_back(std::move(e));
}

// Moves the cards out, hence callable only on an rvalue; the header is not to be used afterwards.
std::vector<ListedCard> EditedHeader::cards() && {
    std::vector<ListedCard> out;
    out.reserve(entries_.size());
    for (Entry& e : entries_) out.push_back(std::move(e.card));
    return out;
}

std::string EditedHeader::made(Text keyword, const ListedCard& card, const ListedCard* from) {
    if (from != nullptr) {
        if (std::optional<std::string> renamed = renamedCard(*from, keyword)) return std::move(*renamed);
    }
    return formattedCard(keyword, card.value, card.comment);
}

std::size_t EditedHeader::insertionIndex(const Place& place) const {
    // An index wins over a keyword. A keyword that is not found gives the end, and `after` may
    // then go one past it, which insert() treats as an append.
    std::size_t idx = place.index ? *place.index : find(place.keyword).value_or(entries_.size());
    return place.after ? idx + 1 : idx;
}

void EditedHeader::move(std::size_t from, const Place& place) {
    const std::size_t to = insertionIndex(place);
    if (to >= entries_.size() && from + 1 == entries_.size()) return;
    // The card already stands where it should: with the anchor at 5, that is position 4 for before
    // and 6 for after.
    if (!place.after ? from + 1 == to : from == to) return;
    Entry e = std::move(entries_[from]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(from));
    // The index is worked out again because the erase may have shifted the anchor. Moving card 2
    // before a keyword found at 5 must insert at 4.
    insert(insertionIndex(place), std::move(e));
}

void EditedHeader::insert(std::size_t idx, Entry e) {
    if (idx >= entries_.size()) {
        entries_.push_back(std::move(e));
        return;
    }
    const std::size_t images = e.images;
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(idx), std::move(e));
    // Trades trailing blanks for the images inserted, so the header keeps its length as long as
    // enough blanks are left.
    useBlanks(images);
}

void EditedHeader::append(Entry e) {
    std::size_t idx = entries_.size();
    while (idx > 0 && entries_[idx - 1].blank) --idx;
    // With SIMPLE, HISTORY and two blanks, a new EXPTIME goes to index 1, before HISTORY, while a
    // new COMMENT goes to index 2, after it.
    if (!isCommentary(e.card.keyword)) {
        while (idx > 0 && isCommentary(entries_[idx - 1].card.keyword)) --idx;
    }
    const std::size_t images = e.images;
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(idx), std::move(e));
    // The guard matters in a header of nothing but blanks: the new card lands first, countBlanks()
    // gives 0 and no blank is given up.
    if (countBlanks() > 0) useBlanks(images);
}

void EditedHeader::useBlanks(std::size_t count) {
    // Stops at the first card that is not blank, so asking for more blanks than exist removes no
    // other card.
    for (std::size_t i = 0; i < count && !entries_.empty() && entries_.back().blank; ++i) entries_.pop_back();
}

}  // namespace fitshost::cardparts
