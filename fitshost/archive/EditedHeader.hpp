// A list of listed cards edited as astropy's Header edits its cards, for
// the image header that CompImageHDU.header makes from a tile-compressed
// image's table (TileImageHeader.cpp): lookups by normalized keyword,
// insertions that give up a blank card at the end, appends placed before
// the trailing commentary, and the card images of the cards it makes.
// Private to the listing.
#pragma once

#include "fitshost/archive/CardParts.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fitshost::cardparts {

class EditedHeader {
public:
    struct Entry {
        ListedCard card;
        std::string key;  // normalized keyword
        bool blank = false;
        std::size_t images = 1;  // card images it takes when written
    };

    explicit EditedHeader(const std::vector<ListedCard>& cards);

    [[nodiscard]] std::vector<Entry>& entries() { return entries_; }

    [[nodiscard]] std::optional<std::size_t> find(Text keyword) const;
    [[nodiscard]] bool contains(Text keyword) const { return find(keyword).has_value(); }
    // The value as header[keyword] gives it: nothing for an undefined one.
    [[nodiscard]] std::optional<CardValue> value(Text keyword) const;
    // The card of a keyword the header holds.
    [[nodiscard]] const ListedCard& card(Text keyword) const { return entries_[*find(keyword)].card; }

    // Header._countblanks: blank cards at the end, the first card never
    // counted (and none counted when all the others are blank).
    [[nodiscard]] std::size_t countBlanks() const;

    void eraseAll(Text keyword);

    // Where a card goes: before or after a card given by index or keyword.
    struct Place {
        bool after = false;
        std::optional<std::size_t> index;
        std::string keyword;
    };

    // Header.set(keyword, value, comment, before/after): `value` nothing
    // keeps an existing card's value, `comment` nothing its comment. A card
    // given both takes its image from `from` renamed, when `from` is a
    // standard card; every other card it sets is written in the standard's
    // fixed format.
    void set(Text keyword, std::optional<CardValue> value, std::optional<std::string> comment,
             const std::optional<Place>& place, const ListedCard* from);

    // Header.append() of a blank card at the very end.
    void appendBlank();

    [[nodiscard]] std::vector<ListedCard> cards() &&;

private:
    static std::string made(Text keyword, const ListedCard& card, const ListedCard* from);
    [[nodiscard]] std::size_t insertionIndex(const Place& place) const;
    // Header._relativeinsert(card, replace=True) of the card at `from`.
    void move(std::size_t from, const Place& place);
    // Header.insert(idx, card): at the end, a plain append; elsewhere the
    // card takes the place of blank cards at the end.
    void insert(std::size_t idx, Entry e);
    // Header.append(card): after the last card that is neither blank nor
    // (for a card that is not commentary itself) commentary.
    void append(Entry e);
    void useBlanks(std::size_t count);

    std::vector<Entry> entries_;
};

}  // namespace fitshost::cardparts
