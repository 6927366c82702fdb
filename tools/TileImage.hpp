// Tile-compressed images (a BINTABLE extension with ZIMAGE = T, as fpack
// and astropy's CompImageHDU write them), expanded by CFITSIO, the
// reference implementation of the tiled convention, into the single-image
// FITS file the filter reads.
#pragma once

#include "tools/Budget.hpp"
#include "tools/Decompress.hpp"
#include "tools/FitsLayout.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace fitstool {

// Writes unit `unit` of `file` (a TileCompressed unit) into `sink` as a
// single-image FITS file: the image header CFITSIO derives from the
// table's, its XTENSION card made SIMPLE = T, padded to a block; then,
// unless `headerOnly`, the pixels as CFITSIO decompresses them, as stored
// (BSCALE and BZERO stay in the header, unapplied), big-endian, padded to a
// block with zeros. Only 8-, 16- and 32-bit integer images have their
// pixels written; for any other BITPIX the header alone is written.
// The working memory (one tile as CFITSIO expands it, and the rows read at
// a time) is charged to `budget` first. Throws ToolError (kExitFile)
// naming `name` and CFITSIO's reason when CFITSIO cannot read the unit.
void writeTileImage(std::span<const std::uint8_t> file, const FitsUnit& unit, bool headerOnly,
                    const std::string& name, MemoryBudget& budget, const ByteSink& sink);

}  // namespace fitstool
