/*
 * Gathers a header's cards into a list with an index beside it, and answers keyword questions from
 * that index. readHeaderCards pulls runs of blocks through the caller's reader and passes the kept
 * cards to add(), which files each one under its first eight bytes packed into a number. A lookup
 * packs the asked keyword the same way, so no strings are compared, and integer(), isTrue() and
 * text() differ only in how they read the card that find() gives them.
 */
#include "fitshost/archive/HeaderCards.hpp"

#include <algorithm>
#include <cstring>

namespace fitshost {
namespace {

using fitsfilter::Card;
using fitsfilter::kBlockSize;
using fitsfilter::kCardSize;

constexpr std::uint64_t kBlock = kBlockSize;
constexpr std::uint64_t kCard = kCardSize;

// An 8-column keyword field as one number; nothing for a keyword that
// does not fit the field.
std::optional<std::uint64_t> packed(std::string_view keyword) {
    if (keyword.size() > 8) return std::nullopt;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // Short keywords are padded with blanks, as the card field is: "END" becomes its three
        // letters and five 0x20 bytes. The cast keeps a char above 0x7F from sign-extending over
        // the bytes already packed.
        key = key << 8 | static_cast<std::uint8_t>(i < keyword.size() ? keyword[i] : ' ');
    }
    return key;
}

std::uint64_t packedField(const Card& card) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) key = key << 8 | static_cast<std::uint8_t>(card.bytes[i]);
    return key;
}

// `stem` and n as a keyword, when it fits eight columns.
std::optional<std::string> numbered(std::string_view stem, std::int64_t n) {
    if (n < 0) return std::nullopt;
    std::string keyword(stem);
    keyword += std::to_string(n);
    // "NAXIS" with 999 fills the eight columns exactly; with 1000 it has nine characters and gives
    // nothing.
    if (keyword.size() > 8) return std::nullopt;
    return keyword;
}

}  // namespace

void HeaderCards::add(const Card& card) {
    // Runs before push_back, so that cards_.size() is still the position this card will take.
    // try_emplace leaves an existing entry alone, which is what makes the first of repeated cards
    // win.
    first_.try_emplace(packedField(card), cards_.size());
    cards_.push_back(card);
}

const Card* HeaderCards::find(std::string_view keyword) const {
    const std::optional<std::uint64_t> key = packed(keyword);
    if (!key) return nullptr;
    const auto it = first_.find(*key);
    // The pointer leads into cards_, so a later add() may invalidate it.
    return it == first_.end() ? nullptr : &cards_[it->second];
}

const Card* HeaderCards::find(std::string_view stem, std::int64_t n) const {
    const std::optional<std::string> keyword = numbered(stem, n);
    return keyword ? find(*keyword) : nullptr;
}

std::optional<std::int32_t> HeaderCards::integer(std::string_view keyword) const {
    const Card* card = find(keyword);
    if (card == nullptr) return std::nullopt;
    return fitsfilter::cardInteger(*card);
}

std::optional<std::int32_t> HeaderCards::integer(std::string_view stem, std::int64_t n) const {
    const Card* card = find(stem, n);
    if (card == nullptr) return std::nullopt;
    return fitsfilter::cardInteger(*card);
}

bool HeaderCards::isTrue(std::string_view keyword) const {
    const Card* card = find(keyword);
    return card != nullptr && fitsfilter::cardIsTrue(*card);
}

std::string HeaderCards::text(std::string_view keyword) const {
    const Card* card = find(keyword);
    return card == nullptr ? std::string() : cardText(*card);
}

std::string HeaderCards::text(std::string_view stem, std::int64_t n) const {
    const Card* card = find(stem, n);
    return card == nullptr ? std::string() : cardText(*card);
}

std::string_view keywordOf(const Card& card) {
    // The view points into the card's own bytes and must not outlive it.
    std::string_view keyword(card.bytes, 8);
    while (!keyword.empty() && keyword.back() == ' ') keyword.remove_suffix(1);
    return keyword;
}

std::string cardText(const Card& card) {
    std::string_view v = fitsfilter::cardToken(card, "'");
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    // A value written with blanks before its quote.
    if (v.find_first_not_of(' ') == std::string_view::npos) v = fitsfilter::cardToken(card, " '");
    return std::string(v);
}

std::optional<HeaderCards> readHeaderCards(const FileReader& read, std::uint64_t fileSize,
                                           std::uint64_t offset, std::uint64_t& end, const CardFilter& keep) {
    // Blocks read at once: one at first, since most headers end in their
    // first block or two, then twice as many each time up to this many.
    constexpr std::uint64_t kMostBlocks = 64;
    HeaderCards header;
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t at = offset, blocks = 1; at + kCard <= fileSize;
         blocks = std::min(2 * blocks, kMostBlocks)) {
        const auto wanted = static_cast<std::size_t>(std::min(blocks * kBlock, fileSize - at));
        chunk.resize(wanted);
        const std::size_t got = read(at, chunk.data(), wanted);
        const std::size_t cards = got / kCard;
        for (std::size_t i = 0; i < cards; ++i) {
            Card card;
            std::memcpy(card.bytes, chunk.data() + i * kCard, kCard);
            // Tested before `keep` is asked, so a filter cannot hide the END card.
            if (fitsfilter::hasKeyword(card, fitsfilter::keyword::kEnd)) {
                // Rounds END's position down to its block, then steps over that block: with blocks
                // of 2880 bytes, an END at byte 2880 gives 5760. This counts blocks from the start
                // of the file, so `offset` has to lie on a block boundary. The result can exceed
                // fileSize when the last block is cut short.
                end = (at + i * kCard) / kBlock * kBlock + kBlock;
                return header;
            }
            if (!keep || keep(card)) header.add(card);
        }
        // A short read is the last one. Going on is right only after full blocks, which hold whole
        // cards and leave the next read aligned on a card.
        if (got < blocks * kBlock) break;
        at += got;
    }
    return std::nullopt;
}

}  // namespace fitshost
