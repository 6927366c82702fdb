// The header-and-data units of a FITS file held in memory, as far as the
// host needs them to decide what to hand the filter: where each unit lies,
// whether it holds an image, a tile-compressed image or something else.
// Cards are read with the filter's own card rules.
#pragma once

#include "fitshost/archive/Decompress.hpp"
#include "fitshost/archive/HeaderCards.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace fitshost {

struct FitsUnit {
    enum class Kind {
        Primary,         // the first unit
        Image,           // XTENSION = 'IMAGE'
        TileCompressed,  // XTENSION = 'BINTABLE' with ZIMAGE = T
        Other            // tables and everything else
    };

    Kind kind = Kind::Other;
    int index = 0;  // 0 for the primary, n for extension n
    std::uint64_t headerOffset = 0;
    std::uint64_t dataOffset = 0;  // first byte after the header's last block
    std::uint64_t dataSize = 0;    // as the header declares it, before padding
    std::int32_t naxis = 0;        // NAXIS (for TileCompressed: ZNAXIS)
    std::int32_t bitpix = 0;       // BITPIX (for TileCompressed: ZBITPIX)
    std::uint64_t imageBytes = 0;  // |BITPIX| / 8 x the axes; 0 when NAXIS = 0
    std::int32_t width = 0;        // NAXIS1 (ZNAXIS1); 0 without it
    std::int32_t height = 0;       // NAXIS2 (ZNAXIS2); 0 without it
    std::uint64_t planes = 1;      // NAXIS3 x ... (ZNAXIS3 x ...); 1 without them
    std::string extname;           // EXTNAME, blanks trimmed; may be empty
    bool mosaic = false;           // a BAYERPAT card with a value: a camera's colour mosaic
    bool topDown = false;          // ROWORDER = 'TOP-DOWN': the first stored row is the top one
    bool groups = false;           // a primary with GROUPS = T: random groups, not an image

    // The unit's header holds an image with at least one axis.
    [[nodiscard]] bool hasImage() const { return naxis > 0; }
    // Whether the unit is an image at all: the primary, an IMAGE extension
    // or a tile-compressed image, with axes.
    [[nodiscard]] bool isImage() const { return kind != Kind::Other && hasImage(); }
};

// Whether a header says ROWORDER = 'TOP-DOWN' (in either case): its
// image's first stored row is shown at the top, where FITS puts the last.
[[nodiscard]] bool isTopDown(const HeaderCards& header);

// Why an image unit of a file of `fileSize` bytes is no picture, in words
// that complete "not a picture: ...": random groups, a 1-D array, an image with an axis
// of no pixels, or one whose data the file does not hold (a tile-
// compressed image's tiles are checked when read). Empty for a picture:
// two axes or more, every one at least a pixel. A header whose axes are
// negative or overflow is taken as a picture, refused when it is read.
[[nodiscard]] std::string notAPicture(const FitsUnit& unit, std::uint64_t fileSize);

// The units of `file`, in order, from the primary on. The walk stops at the
// first header that has no END card within the file, at a unit whose data
// runs past the end of the file (that unit is still listed), and at the
// first block after a unit that is not an extension header. Empty when the
// file does not start with SIMPLE = T.
[[nodiscard]] std::vector<FitsUnit> fitsUnits(std::span<const std::uint8_t> file);

// The same for a file of `fileSize` bytes read through `read`, block by
// block: only the headers are read.
[[nodiscard]] std::vector<FitsUnit> fitsUnits(const FileReader& read, std::uint64_t fileSize);

// Writes the header of the image that unit `unit` of `file` (a
// TileCompressed unit) holds compressed, as a primary header: SIMPLE = T,
// the ZBITPIX, ZNAXIS and ZNAXISn cards under their image names, then every
// card that describes neither the table nor the compression (BSCALE,
// BZERO, BLANK, EXTNAME, world coordinates, comments...; not ZQUANTIZ,
// ZDITHER0 or the ZSCALE, ZZERO and ZBLANK of quantized tiles), END, padded
// to a block. Read from the cards alone, as the tiled convention maps them, so
// that no memory the size of the image is needed to describe it.
void writeTileImageHeader(std::span<const std::uint8_t> file, const FitsUnit& unit, const ByteSink& sink);

// Writes unit `unit` of `file` into `sink` as a file of its own: an
// extension's first card made SIMPLE = T (a primary's header unchanged),
// the rest of its header and, with `withData`, its data unit with the
// padding that follows it, as far as the file holds them.
void writeUnitAsPrimary(std::span<const std::uint8_t> file, const FitsUnit& unit, bool withData,
                        const ByteSink& sink);

}  // namespace fitshost
