// The compression algorithms of tiled images (a BINTABLE with ZIMAGE = T),
// one tile at a time. Each decoder reads only `in` and writes only `out`,
// whatever the bytes hold: a tile that does not decode into exactly the
// values asked for is a fault, never a read or write past either buffer.
//
// Decoders are pure and reentrant: any number of tiles may be decoded at
// once on different threads. None throws; working memory beyond `out` is
// at most a small multiple of out.size() (HCOMPRESS_1 needs one 64-bit
// value per pixel), and std::bad_alloc is the only way they can fail
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fitshost::tiles {

// Why a tile could not be decoded, as a fixed text that completes
// "tile 17 of 256: ..." (for example "Rice data ends early"); nullptr when
// the tile decoded.
using Fault = const char*;

// RICE_1: the tile's compressed bytes, `bytepix` bytes per value (1, 2 or
// 4) in blocks of `blockSize` values (1 or more; the convention's are 16
// and 32). Values are produced as the convention defines them for the
// width: bytepix 1 gives 0..255, bytepix 2 the signed 16-bit range, bytepix
// 4 the signed 32-bit range. Exactly out.size() values are decoded; bytes
// left over after them are ignored, and an empty `out` reads nothing. A
// stream that ends before the last value, a block whose FS code is above
// the largest of its width, or a difference coded wider than the values
// is a fault.
[[nodiscard]] Fault decodeRice(std::span<const std::uint8_t> in, int bytepix, int blockSize,
                               std::span<std::int32_t> out) noexcept;

// PLIO_1: the tile's line list as stored in the heap, big-endian 16-bit
// words (when in.size() is odd the last byte is ignored). Produces exactly
// out.size() values. A list that ends before the tile does leaves the rest
// of the tile 0, as IRAF's decoder does; a list that covers more pixels
// than the tile loses the excess, and its words after the tile is full are
// not read. A list whose header does not parse or declares more words than
// `in` holds, that holds an instruction other than the eight defined or
// ends inside one, or that puts a value outside the 32-bit range into the
// tile, is a fault.
[[nodiscard]] Fault decodePlio(std::span<const std::uint8_t> in, std::span<std::int32_t> out) noexcept;

// HCOMPRESS_1: the tile's compressed bytes for a tile of `columns` x
// `rows` values (ZTILE1 x ZTILE2, the last tiles cut to the image), stored
// row by row, first row first; out.size() must be columns x rows. `smooth`
// applies the decoder's optional smoothing (ZVAL2 SMOOTH = 1). The
// dimensions the stream declares (rows first, then columns) must be these.
// Values are computed in 64 bits, so tiles of 16-bit and of 32-bit images
// decode alike; a value outside the 32-bit range is a fault. A 1 x 1 tile
// decodes to its one stored value, digitized. Bytes after the sign bits
// are ignored.
[[nodiscard]] Fault decodeHcompress(std::span<const std::uint8_t> in, int columns, int rows, bool smooth,
                                    std::span<std::int32_t> out) noexcept;

// GZIP_1 and the GZIP_COMPRESSED_DATA column: one gzip (or zlib) stream
// that must inflate to exactly out.size() bytes.
[[nodiscard]] Fault inflateTile(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

// GZIP_2: as GZIP_1, then the bytes unshuffled: the stream holds the most
// significant byte of every value, then the next byte of every value, and
// so on; `out` gets the values' bytes in order, `width` bytes each.
// `scratch` must be as large as `out`.
[[nodiscard]] Fault inflateShuffledTile(std::span<const std::uint8_t> in, int width,
                                        std::span<std::uint8_t> out,
                                        std::span<std::uint8_t> scratch) noexcept;

}  // namespace fitshost::tiles
