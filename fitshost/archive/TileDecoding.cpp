// The tiles of a checked table decoded: each by its algorithm or its
// fallback column, floating-point tiles restored from their quantized
// values with the convention's dither, and every tile placed in the
// image's data unit, in parallel on the host's worker pool.
#include "fitshost/archive/TiledImage.hpp"

#include "fitshost/archive/TileParts.hpp"
#include "fitshost/archive/tiles/Codecs.hpp"
#include "fitshost/base/WorkerPool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

namespace fitshost {
namespace {

using namespace tileparts;

void writeBe32(std::uint32_t v, std::uint8_t* into) {
    into[0] = static_cast<std::uint8_t>(v >> 24);
    into[1] = static_cast<std::uint8_t>(v >> 16);
    into[2] = static_cast<std::uint8_t>(v >> 8);
    into[3] = static_cast<std::uint8_t>(v);
}

void writeBe64(std::uint64_t v, std::uint8_t* into) {
    writeBe32(static_cast<std::uint32_t>(v >> 32), into);
    writeBe32(static_cast<std::uint32_t>(v), into + 4);
}

// Writes `count` values into the image at `into`, big-endian at `width`
// bytes each; false when one does not fit the image's type.
bool storeValues(const std::int32_t* values, std::size_t count, int bitpix, std::uint8_t* into) {
    switch (bitpix) {
        case 8:
            for (std::size_t i = 0; i < count; ++i) {
                if (values[i] < 0 || values[i] > 255) return false;
                into[i] = static_cast<std::uint8_t>(values[i]);
            }
            return true;
        case 16:
            for (std::size_t i = 0; i < count; ++i) {
                if (values[i] < INT16_MIN || values[i] > INT16_MAX) return false;
                const auto v = static_cast<std::uint16_t>(values[i]);
                into[2 * i] = static_cast<std::uint8_t>(v >> 8);
                into[2 * i + 1] = static_cast<std::uint8_t>(v);
            }
            return true;
        case 32:
            for (std::size_t i = 0; i < count; ++i)
                writeBe32(static_cast<std::uint32_t>(values[i]), into + 4 * i);
            return true;
        default: return false;
    }
}

void clampToDepth(std::span<std::int32_t> values, int bitpix) {
    const std::int32_t low = bitpix == 8 ? 0 : bitpix == 16 ? INT16_MIN : INT32_MIN;
    const std::int32_t high = bitpix == 8 ? 255 : bitpix == 16 ? INT16_MAX : INT32_MAX;
    for (std::int32_t& v : values) v = std::clamp(v, low, high);
}

// One integer of an UNCOMPRESSED_DATA column written into an integer
// image; false when it does not fit the image's type.
bool storeInteger(std::int64_t value, int bitpix, std::uint8_t* into) {
    switch (bitpix) {
        case 8:
            if (value < 0 || value > 255) return false;
            into[0] = static_cast<std::uint8_t>(value);
            return true;
        case 16:
            if (value < INT16_MIN || value > INT16_MAX) return false;
            into[0] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
            into[1] = static_cast<std::uint8_t>(value);
            return true;
        case 32:
            if (value < INT32_MIN || value > INT32_MAX) return false;
            writeBe32(static_cast<std::uint32_t>(value), into);
            return true;
        case 64: writeBe64(static_cast<std::uint64_t>(value), into); return true;
        default: return false;
    }
}

// The convention's dither: 10,000 uniform deviates in (0, 1) drawn by the
// Park-Miller minimal standard generator (a = 16807, m = 2^31 - 1) from
// seed 1, computed in double precision and kept as floats, as the writers
// of quantized tiles keep them.
struct DitherTable {
    std::array<float, kDitherSeeds> r{};
    double lastSeed = 0;
};

constexpr DitherTable makeDitherTable() {
    constexpr double a = 16807.0;
    constexpr double m = 2147483647.0;
    DitherTable table;
    double seed = 1;
    for (float& r : table.r) {
        const double t = a * seed;
        seed = t - m * static_cast<double>(static_cast<std::int64_t>(t / m));
        r = static_cast<float>(seed / m);
    }
    table.lastSeed = seed;
    return table;
}

constexpr DitherTable kDither = makeDitherTable();
// The convention's check of the generator: the seed after 10,000 draws.
static_assert(kDither.lastSeed == 1043618065.0);

// The place in the dither where a tile's walk starts, drawn from r[iseed];
// the walk takes one value for every pixel of the tile, blanks included,
// and from the end of the table starts again from the next seed.
int ditherStart(std::uint64_t iseed) {
    return static_cast<int>(static_cast<double>(kDither.r[iseed]) * 500.0);
}

// SUBTRACTIVE_DITHER_2 stores a pixel that is exactly 0.0 as this value.
constexpr std::int32_t kZeroValue = -2147483646;

// The value of a tile's TileNumber: its column's in row `tile` (inside the
// table checkDescriptors checked), or the keyword's.
double tileNumber(const TiledImage& image, std::span<const std::uint8_t> file, const TileNumber& number,
                  std::uint64_t tile) {
    if (!number.inColumn) return number.value;
    const std::uint8_t* at = file.data() + image.tableOffset + tile * image.rowBytes + number.offset;
    switch (number.type) {
        case 'B': return at[0];
        case 'I': return static_cast<std::int16_t>(static_cast<std::uint16_t>(readBe(at, 2)));
        case 'J': return static_cast<std::int32_t>(static_cast<std::uint32_t>(readBe(at, 4)));
        case 'K': return static_cast<double>(static_cast<std::int64_t>(readBe(at, 8)));
        case 'E': return double(std::bit_cast<float>(static_cast<std::uint32_t>(readBe(at, 4))));
        default: return std::bit_cast<double>(readBe(at, 8));
    }
}

// A quantized tile's values restored into `out`, big-endian Reals: in
// double precision, rounded once to the image's type.
template <typename Real>
void restore(const TiledImage& image, std::span<const std::uint8_t> file, std::uint64_t tile,
             std::span<const std::int32_t> q, std::uint8_t* out) {
    const double scale = tileNumber(image, file, image.scale, tile);
    const double zero = tileNumber(image, file, image.zero, tile);
    const bool blanks = image.blank.present;
    const double blank = blanks ? tileNumber(image, file, image.blank, tile) : 0;
    const bool dithered = image.quantization != Quantization::NoDither;
    const bool keepsZero = image.quantization == Quantization::SubtractiveDither2;
    std::uint64_t iseed = (tile + static_cast<std::uint64_t>(image.ditherSeed) - 1) % kDitherSeeds;
    int next = ditherStart(iseed);
    for (std::size_t i = 0; i < q.size(); ++i) {
        const auto value = static_cast<double>(q[i]);
        Real v = 0;
        if (blanks && value == blank) {
            v = std::numeric_limits<Real>::quiet_NaN();
        } else if (!dithered) {
            v = static_cast<Real>(value * scale + zero);
        } else if (!keepsZero || q[i] != kZeroValue) {
            v = static_cast<Real>(
                (value - static_cast<double>(kDither.r[static_cast<std::size_t>(next)]) + 0.5) * scale +
                zero);
        }
        if (dithered && ++next == kDitherSeeds) {
            iseed = (iseed + 1) % kDitherSeeds;
            next = ditherStart(iseed);
        }
        if constexpr (sizeof(Real) == 4) {
            writeBe32(std::bit_cast<std::uint32_t>(v), out + 4 * i);
        } else {
            writeBe64(std::bit_cast<std::uint64_t>(v), out + 8 * i);
        }
    }
}

// One thread's working memory, kept from tile to tile.
struct Scratch {
    std::vector<std::int32_t> values;
    std::vector<std::uint8_t> bytes;     // the tile in the image's type
    std::vector<std::uint8_t> inflated;  // a quantized tile's gzip data, inflated
    std::vector<std::uint8_t> shuffled;
};

// A tile's 32-bit values from its COMPRESSED_DATA into scratch.values:
// decoded by an algorithm of integers, or inflated (a quantized image's
// GZIP_1 and GZIP_2 tiles hold big-endian 32-bit values).
tiles::Fault decodeIntegers(const TiledImage& image, std::span<const std::uint8_t> compressed,
                            std::uint64_t tile, std::size_t pixels, Scratch& scratch) {
    scratch.values.resize(pixels);
    const std::span<std::int32_t> values = scratch.values;
    switch (image.algorithm) {
        case TileAlgorithm::Rice:
            return tiles::decodeRice(compressed, image.riceBytepix, image.riceBlockSize, values);
        case TileAlgorithm::Plio: return tiles::decodePlio(compressed, values);
        case TileAlgorithm::Hcompress: {
            // The tile's first axis is the row; tiles at the image's edge
            // are cut to it.
            const std::uint64_t at = tile % image.tiles[0];
            const auto columns = std::min(image.tile[0], image.axes[0] - at * image.tile[0]);
            const auto rows = pixels / columns;
            return tiles::decodeHcompress(compressed, static_cast<int>(columns), static_cast<int>(rows),
                                          image.smooth, values);
        }
        case TileAlgorithm::Gzip1:
        case TileAlgorithm::Gzip2: {
            scratch.inflated.resize(pixels * 4);
            tiles::Fault fault = nullptr;
            if (image.algorithm == TileAlgorithm::Gzip1) {
                fault = tiles::inflateTile(compressed, scratch.inflated);
            } else {
                scratch.shuffled.resize(pixels * 4);
                fault = tiles::inflateShuffledTile(compressed, 4, scratch.inflated, scratch.shuffled);
            }
            if (fault != nullptr) return fault;
            const std::uint8_t* from = scratch.inflated.data();
            for (std::size_t i = 0; i < pixels; ++i) {
                values[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(readBe(from + 4 * i, 4)));
            }
            return nullptr;
        }
        case TileAlgorithm::None: break;
    }
    return "NOCOMPRESS tiles hold no coded integers";
}

// A tile's values as the image's big-endian bytes, laid out as the tile
// (first axis fastest): decoded from whichever column holds it.
tiles::Fault decodeTile(const TiledImage& image, std::span<const std::uint8_t> file, std::uint64_t tile,
                        std::size_t pixels, Scratch& scratch, std::span<std::uint8_t>& out) {
    const auto width = static_cast<std::size_t>(std::abs(image.bitpix) / 8);
    const std::span<const std::uint8_t> compressed = arrayOf(image, file, image.compressed, tile);
    scratch.bytes.resize(pixels * width);
    out = scratch.bytes;
    if (!compressed.empty()) {
        if (image.quantization != Quantization::None) {
            if (const tiles::Fault fault = decodeIntegers(image, compressed, tile, pixels, scratch))
                return fault;
            if (width == 4) {
                restore<float>(image, file, tile, scratch.values, out.data());
            } else {
                restore<double>(image, file, tile, scratch.values, out.data());
            }
            return nullptr;
        }
        switch (image.algorithm) {
            case TileAlgorithm::Gzip1: return tiles::inflateTile(compressed, out);
            case TileAlgorithm::Gzip2:
                scratch.shuffled.resize(out.size());
                return tiles::inflateShuffledTile(compressed, static_cast<int>(width), out, scratch.shuffled);
            case TileAlgorithm::None:
                if (compressed.size() != out.size()) return "NOCOMPRESS data does not hold the tile";
                std::memcpy(out.data(), compressed.data(), out.size());
                return nullptr;
            default: break;
        }
        if (const tiles::Fault fault = decodeIntegers(image, compressed, tile, pixels, scratch)) return fault;
        // Lossy HCOMPRESS_1 may overshoot the image's range next to its
        // extremes; such values are held to the range, as CFITSIO holds
        // them. Any other algorithm stores exact values of the image's type.
        if (image.algorithm == TileAlgorithm::Hcompress) clampToDepth(scratch.values, image.bitpix);
        return storeValues(scratch.values.data(), pixels, image.bitpix, out.data())
                   ? nullptr
                   : "a value does not fit ZBITPIX";
    }
    // A tile its writer stored as it stands (a floating-point tile that
    // could not be quantized among them): gzip of the image's values, or
    // the values in the UNCOMPRESSED_DATA column's type.
    if (const auto gzipped = arrayOf(image, file, image.gzipCompressed, tile); !gzipped.empty()) {
        return tiles::inflateTile(gzipped, out);
    }
    const std::span<const std::uint8_t> raw = arrayOf(image, file, image.uncompressed, tile);
    const std::uint32_t rawWidth = image.uncompressed.elementBytes;
    if (raw.size() != std::uint64_t(pixels) * rawWidth) return "UNCOMPRESSED_DATA does not hold the tile";
    const bool reals = image.uncompressed.type == 'E' || image.uncompressed.type == 'D';
    if (reals != (image.bitpix < 0)) {
        return reals ? "UNCOMPRESSED_DATA holds floating-point values for an integer image"
                     : "UNCOMPRESSED_DATA holds integers for a floating-point image";
    }
    if (rawWidth == width) {
        std::memcpy(out.data(), raw.data(), out.size());
        return nullptr;
    }
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint64_t v = readBe(raw.data() + i * rawWidth, static_cast<int>(rawWidth));
        std::uint8_t* into = out.data() + i * width;
        if (reals) {
            // Floats into a 64-bit image, doubles into a 32-bit one.
            const double real = rawWidth == 4 ? double(std::bit_cast<float>(static_cast<std::uint32_t>(v)))
                                              : std::bit_cast<double>(v);
            if (width == 4) {
                writeBe32(std::bit_cast<std::uint32_t>(static_cast<float>(real)), into);
            } else {
                writeBe64(std::bit_cast<std::uint64_t>(real), into);
            }
            continue;
        }
        const std::int64_t value = rawWidth == 1   ? std::int64_t(v)
                                   : rawWidth == 2 ? std::int64_t(static_cast<std::int16_t>(v))
                                   : rawWidth == 4 ? std::int64_t(static_cast<std::int32_t>(v))
                                                   : static_cast<std::int64_t>(v);
        if (!storeInteger(value, image.bitpix, into)) return "a value does not fit ZBITPIX";
    }
    return nullptr;
}

// Copies a decoded tile into its place in the image.
void place(const TiledImage& image, std::uint64_t tile, std::span<const std::uint8_t> values,
           std::span<std::uint8_t> data) {
    const std::size_t dims = image.axes.size();
    if (dims == 0) return;
    const auto width = static_cast<std::uint64_t>(std::abs(image.bitpix) / 8);
    std::vector<std::uint64_t> origin(dims), extent(dims), stride(dims);
    std::uint64_t index = tile;
    std::uint64_t step = width;
    for (std::size_t axis = 0; axis < dims; ++axis) {
        origin[axis] = (index % image.tiles[axis]) * image.tile[axis];
        index /= image.tiles[axis];
        extent[axis] = std::min(image.tile[axis], image.axes[axis] - origin[axis]);
        stride[axis] = step;
        step *= image.axes[axis];
    }
    const std::uint64_t rowBytes = extent[0] * width;
    std::vector<std::uint64_t> at(dims, 0);  // the row's place in the tile, axes 1 and up
    for (std::uint64_t from = 0; from < values.size(); from += rowBytes) {
        std::uint64_t offset = origin[0] * width;
        for (std::size_t axis = 1; axis < dims; ++axis) offset += (origin[axis] + at[axis]) * stride[axis];
        std::memcpy(data.data() + offset, values.data() + from, static_cast<std::size_t>(rowBytes));
        for (std::size_t axis = 1; axis < dims && ++at[axis] == extent[axis]; ++axis) at[axis] = 0;
    }
}

}  // namespace

void decodeTiles(const TiledImage& image, std::span<const std::uint8_t> file, std::span<std::uint8_t> data,
                 unsigned threads, const std::string& name) {
    if (data.size() != image.imageBytes)
        throw std::logic_error("decodeTiles: the data unit has the wrong size");
    const unsigned used =
        static_cast<unsigned>(std::min<std::uint64_t>(threads == 0 ? coreCount() : threads, image.tileCount));
    std::vector<Scratch> scratch(std::max(used, 1u));
    parallelFor(static_cast<std::size_t>(image.tileCount), used, [&](std::size_t tile, unsigned slot) {
        const auto pixels = static_cast<std::size_t>(image.pixelsOf(tile));
        std::span<std::uint8_t> values;
        if (const tiles::Fault fault = decodeTile(image, file, tile, pixels, scratch[slot], values)) {
            refuse(name, tileName(tile, image.tileCount) + ": " + fault);
        }
        place(image, tile, values, data);
    });
}

}  // namespace fitshost
