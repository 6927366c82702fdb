// A tile-compressed image (a BINTABLE extension with ZIMAGE = T) made into
// the single-image FITS file the filter reads: the header from the table's
// cards, the pixels decoded by the host's own tile decoders (TiledImage).
#pragma once

#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/input/Snapshot.hpp"

#include <cstdint>
#include <span>

namespace fitshost {

// Appends unit `unit` of `file` (a TileCompressed unit) to `own` as a
// single-image FITS file: the header writeTileImageHeader makes from the
// table's cards; then, unless `headerOnly`, the image's stored values
// (BSCALE and BZERO stay in the header, unapplied), big-endian, padded to a
// block with zeros. `fileSize` is the size of the file the unit lies in
// (file may hold only the unit's header when `headerOnly`).
//
// The table's cards are checked first, also for the header alone. Before a tile is decoded the
// image's size is checked against the filter's offset limit and, with one
// tile's working memory per thread, charged to own's budget: a table that
// declares an image the budget cannot hold is refused from its cards.
// Throws ToolError (kExitFile) naming own.name() and the card or tile at
// fault.
void writeTileImage(std::span<const std::uint8_t> file, std::uint64_t fileSize, const FitsUnit& unit,
                    bool headerOnly, Snapshot& own);

}  // namespace fitshost
