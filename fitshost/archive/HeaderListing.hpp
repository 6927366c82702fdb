// A FITS header's cards as people read them: each logical card's keyword,
// typed value and comment, read exactly as astropy reads them
// (`(card.keyword, card.value, card.comment)` for every card of
// `hdu.header.cards`), so that what the program shows is what the
// astronomer's usual tool shows, quirks included:
//   - strings lose their quotes, '' becomes ', trailing blanks go; a string
//     continued on CONTINUE cards (the '&' convention) is one card, its
//     parts and their comments joined;
//   - logicals, integers of any size, reals (E or D exponents, blanks
//     inside), complex pairs, undefined values; commentary cards (COMMENT,
//     HISTORY, a blank keyword, and cards whose keyword astropy cannot
//     read) hold their text from column 9;
//   - HIERARCH keywords without their prefix, lowercase keywords
//     uppercased, record-valued cards (DP1 = 'AXIS.1: 1') under their
//     dotted name with a real value;
//   - the header ends at the card that astropy takes for END.
// A tile-compressed image shows the image's header that astropy's
// CompImageHDU.header gives, built from the table's cards, and keeps the
// table's cards as stored beside it.
//
// The units themselves, and where each header lies, are the walk's
// (fitsUnits), which reads the file's structure with the filter's rules:
// this reading is for showing the cards, never for deciding what a file
// holds.
//
// Cards are read as 80-byte images of the bytes given, never as
// NUL-terminated text; numbers are converted with std::from_chars from
// bounded copies. Bytes above 0x7F read as '?', as astropy reads them.
#pragma once

#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/input/FilterInput.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fitshost {

struct CardValue {
    enum class Type { Undefined, String, Logical, Integer, Real, Complex };
    Type type = Type::Undefined;
    // String: the value. Integer: its decimal digits without leading
    // zeros, '-' first when negative (any size).
    std::string text;
    bool logical = false;
    double real = 0;  // Real, and the real part of Complex
    double imag = 0;  // the imaginary part of Complex
};

struct ListedCard {
    std::string keyword;
    CardValue value;
    std::string comment;
    // The card as written, for the text form: its 80-byte card images in
    // file order (several for a CONTINUE run), as the file holds them; for
    // a card a tile-compressed image's header makes, its Z card renamed or
    // a card in the standard's fixed format.
    std::string image;
    // A string continued on CONTINUE cards: shown on one line, whole.
    bool continued = false;
    // A value astropy cannot read ("Unparsable card"): value and comment
    // are what astropy's own fix makes of it, the text before the first
    // '/' as a string and the text after it.
    bool unparsable = false;
};

// The logical cards of one header, in order, END excluded: `header` holds
// its blocks from its first card. The cards end where astropy ends them:
// at a card of "END" and 77 blanks or, in a header holding a byte beyond
// ASCII, at any card of "END" followed by a character no keyword holds;
// without one, at the first card whose columns 1-8 are "END" (where the
// walk over the units ends the header), or with the last whole card of
// `header`. A CONTINUE card joins the card before it, as astropy joins
// them; a run that astropy cannot join (a card of it holds no string) is
// listed card by card.
[[nodiscard]] std::vector<ListedCard> headerCards(std::span<const std::uint8_t> header);

// The header astropy's CompImageHDU.header makes from a tile-compressed
// image's table cards `table`: XTENSION = 'IMAGE' (or SIMPLE from
// ZSIMPLE), BITPIX, NAXIS and NAXISn from their Z cards, PCOUNT and
// GCOUNT, then the table's other cards in their order, without those of
// the table and the compression; EXTEND, BLOCKED, CHECKSUM and DATASUM
// from their Z cards. Nothing when astropy cannot make it (ZBITPIX,
// ZNAXIS or a ZNAXISn missing, ZNAXIS not a count of axes, a NAXISn
// beyond the image's axes held twice).
[[nodiscard]] std::optional<std::vector<ListedCard>> tileImageCards(const std::vector<ListedCard>& table);

// Which cards of a header-and-data unit: the header users read, or the
// header as the file stores it (for a tile-compressed image, its table's).
enum class HeaderView { Read, Stored };

struct ListedHeader {
    FitsUnit unit;
    // The header as users read it: for a tile-compressed image, the
    // image's (tileImageCards), or the table's when that cannot be made.
    std::vector<ListedCard> cards;
    // For a tile-compressed image, the table's cards as stored; empty
    // for every other unit, whose stored cards are `cards`.
    std::vector<ListedCard> stored;
    // Why `cards` are not what the view promises (an image header that
    // cannot be made from its table's cards); empty otherwise.
    std::string note;

    [[nodiscard]] const std::vector<ListedCard>& view(HeaderView v) const {
        return v == HeaderView::Stored && !stored.empty() ? stored : cards;
    }
};

// The headers of every header-and-data unit of a file of `fileSize` bytes
// read through `read`, as fitsUnits walks them; only the headers are read.
[[nodiscard]] std::vector<ListedHeader> listHeaders(const FileReader& read, std::uint64_t fileSize);
// The same for a file held in memory (an input expanded from gzip, bzip2 or xz).
[[nodiscard]] std::vector<ListedHeader> listHeaders(std::span<const std::uint8_t> file);
// The headers of `units`, the walk of the file that `read` reads.
[[nodiscard]] std::vector<ListedHeader> listHeaders(const FileReader& read,
                                                    const std::vector<FitsUnit>& units);

}  // namespace fitshost
