// One header of a FITS file as the host reads it: its cards in order, and
// each keyword's first card found in constant time, so that a header of a
// million cards costs one pass however many keywords are asked for. Values
// are read with the filter's own card rules.
#pragma once

#include "Common/io/Card.h"
#include "fitshost/input/FilterInput.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fitshost {

class HeaderCards {
public:
    using Card = fitsfilter::Card;

    // Appends a card; a keyword's first card is the one found.
    void add(const Card& card);

    // Every card up to END, END excluded, in file order.
    [[nodiscard]] const std::vector<Card>& cards() const { return cards_; }

    // The first card whose keyword (columns 1-8, trailing blanks ignored) is
    // `keyword`; nullptr when there is none. A keyword longer than eight
    // characters matches no card.
    [[nodiscard]] const Card* find(std::string_view keyword) const;
    // find() of `stem` followed by the decimal number n ("NAXIS" 3: NAXIS3).
    [[nodiscard]] const Card* find(std::string_view stem, std::int64_t n) const;

    // The card's integer value (cardInteger), or nothing without the card.
    [[nodiscard]] std::optional<std::int32_t> integer(std::string_view keyword) const;
    [[nodiscard]] std::optional<std::int32_t> integer(std::string_view stem, std::int64_t n) const;
    // Whether the card exists and its value is T.
    [[nodiscard]] bool isTrue(std::string_view keyword) const;
    // A quoted string value with its trailing blanks trimmed; empty without
    // the card.
    [[nodiscard]] std::string text(std::string_view keyword) const;
    [[nodiscard]] std::string text(std::string_view stem, std::int64_t n) const;

private:
    std::vector<Card> cards_;
    std::unordered_map<std::uint64_t, std::size_t> first_;  // keyword field packed in 8 bytes -> card
};

// The keyword of a card, trailing blanks trimmed.
[[nodiscard]] std::string_view keywordOf(const fitsfilter::Card& card);

// A card's quoted string value, trailing blanks trimmed ("" for a card
// that holds none).
[[nodiscard]] std::string cardText(const fitsfilter::Card& card);

// Which cards a reader keeps; every card when empty.
using CardFilter = std::function<bool(const fitsfilter::Card&)>;

// Reads the header that starts at `offset` of a file of `fileSize` bytes:
// its cards (those `keep` takes), and in `end` the offset of the first
// block after the block holding END. Nothing when the file ends before END.
// A long header is read in runs of blocks that double up to 64 blocks, so
// that it takes few reads.
[[nodiscard]] std::optional<HeaderCards> readHeaderCards(const FileReader& read, std::uint64_t fileSize,
                                                         std::uint64_t offset, std::uint64_t& end,
                                                         const CardFilter& keep = {});

}  // namespace fitshost
