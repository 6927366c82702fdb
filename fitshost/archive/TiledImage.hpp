// Tile-compressed images (a BINTABLE extension with ZIMAGE = T, as fpack
// and astropy's CompImageHDU write them), read by the host's own code: the
// table's cards checked against each other and against the file before
// anything is allocated, then every tile decoded by the bounded decoders of
// tiles/, in parallel, into the image's data unit.
#pragma once

#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/archive/HeaderCards.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fitshost {

enum class TileAlgorithm { Rice, Gzip1, Gzip2, Plio, Hcompress, None };

// How the COMPRESSED_DATA tiles of a floating-point image hold its values
// (ZQUANTIZ): as the floats themselves (None), or as 32-bit integers q
// restored as q x ZSCALE + ZZERO (NoDither) or (q - r + 0.5) x ZSCALE +
// ZZERO with the convention's dither r (SubtractiveDither1; Dither2 also
// keeps zeros exact).
enum class Quantization { None, NoDither, SubtractiveDither1, SubtractiveDither2 };

// A column of the table that holds tiles: its place in a row and what its
// heap descriptors point at.
struct TileColumn {
    bool present = false;
    std::uint64_t offset = 0;  // of the descriptor, in the row
    bool wide = false;         // a Q descriptor (64-bit count and offset); P otherwise
    char type = 'B';           // the array's element type: B, I, J, K, E or D
    std::uint32_t elementBytes = 1;
};

// A number every tile has (ZSCALE, ZZERO, ZBLANK): a column of one value a
// row, or one keyword's value for all tiles.
struct TileNumber {
    bool present = false;
    bool inColumn = false;
    std::uint64_t offset = 0;  // of the value, in the row
    char type = 'D';           // the column's type: B, I, J, K, E or D
    double value = 0;          // the keyword's
};

// The image a tile table holds, as its cards describe it. Every figure has
// been checked: the product of the axes, the tiles and the table's sizes
// fit in 64 bits and the table's data lies in the file.
struct TiledImage {
    std::int32_t bitpix = 0;           // ZBITPIX
    std::vector<std::uint64_t> axes;   // ZNAXISn, each at least 1
    std::vector<std::uint64_t> tile;   // ZTILEn, each at least 1 (a tile may overhang the image)
    std::vector<std::uint64_t> tiles;  // tiles along each axis
    std::uint64_t tileCount = 0;       // the table's rows
    std::uint64_t pixels = 0;          // of the image
    std::uint64_t tilePixels = 0;      // of the largest tile
    std::uint64_t imageBytes = 0;      // pixels x |ZBITPIX| / 8
    TileAlgorithm algorithm = TileAlgorithm::Rice;
    std::string algorithmName;  // ZCMPTYPE as written
    int riceBlockSize = 32;     // ZVALn of BLOCKSIZE
    int riceBytepix = 4;        // ZVALn of BYTEPIX
    bool smooth = false;        // ZVALn of SMOOTH (HCOMPRESS_1)

    // Floating-point images (ZBITPIX -32 and -64) only.
    Quantization quantization = Quantization::None;
    std::int32_t ditherSeed = 1;  // ZDITHER0, 1 to 10000 for a dithered image
    TileNumber scale;             // ZSCALE
    TileNumber zero;              // ZZERO
    TileNumber blank;             // ZBLANK: the quantized value of an undefined (NaN) pixel

    TileColumn compressed;      // COMPRESSED_DATA
    TileColumn uncompressed;    // UNCOMPRESSED_DATA
    TileColumn gzipCompressed;  // GZIP_COMPRESSED_DATA

    // Where the table lies in the bytes it was read from.
    std::uint64_t rowBytes = 0;     // NAXIS1
    std::uint64_t tableOffset = 0;  // the first row
    std::uint64_t heapOffset = 0;   // THEAP past the first row
    std::uint64_t heapBytes = 0;    // from THEAP to the end of PCOUNT

    // The number of pixels of tile `index` (0-based, first axis fastest).
    [[nodiscard]] std::uint64_t pixelsOf(std::uint64_t index) const;
};

// Reads and checks the cards of `header`, the header of a TileCompressed
// unit (extension `unit`) whose data unit starts at unit.dataOffset of a
// file of `fileSize` bytes. `name` starts every message. Throws ToolError
// (kExitFile, kHostStatusBadInput) naming the card that is wrong: a
// missing or impossible ZNAXISn or ZTILEn, tiles that do not make NAXIS2
// rows, a BINTABLE whose NAXIS1, PCOUNT or THEAP contradict its columns or
// the file, an algorithm or parameter the decoders do not take, a
// floating-point image whose ZQUANTIZ, ZDITHER0, ZSCALE, ZZERO or ZBLANK
// cannot be applied.
[[nodiscard]] TiledImage readTiledImage(const HeaderCards& header, const FitsUnit& unit,
                                        std::uint64_t fileSize, const std::string& name);

// Checks every heap descriptor of the table in `file`: each points inside
// the heap, and each tile has data in one of its columns. Throws ToolError
// as readTiledImage does, naming the tile.
void checkDescriptors(const TiledImage& image, std::span<const std::uint8_t> file, const std::string& name);

// The working memory decodeTiles needs per thread, in bytes.
[[nodiscard]] std::uint64_t tileScratchBytes(const TiledImage& image);

// Decodes every tile of the table in `file` (checked by checkDescriptors)
// into `data`, the image's data unit: imageBytes bytes, the stored values
// big-endian as in a FITS file, first axis fastest. Tiles are decoded on
// up to `threads` threads (0: every core). Floating-point images are
// written as IEEE big-endian values, a quantized image's blanks (ZBLANK) as
// the quiet NaN (7FC00000, 7FF8000000000000); 64-bit integer images as
// 64-bit big-endian integers. Throws ToolError (kExitFile,
// kHostStatusBadInput) naming the first tile that cannot be decoded: "tile
// 17 of 256: Rice data ends early".
void decodeTiles(const TiledImage& image, std::span<const std::uint8_t> file, std::span<std::uint8_t> data,
                 unsigned threads, const std::string& name);

}  // namespace fitshost
