// The HCOMPRESS_1 decoder against CFITSIO's coder: its encoder makes the
// streams, its decoder says what they decode to (the 32-bit one for 16-bit
// images, the 64-bit one for 32-bit images, as the tiled-image code uses
// them), and hostile variants of the streams must give faults, never reads
// or writes outside the buffers (run under ASan).
#include <fitsio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fitshost/archive/tiles/Codecs.hpp"

namespace {

using fitshost::tiles::decodeHcompress;
using fitshost::tiles::Fault;
using Bytes = std::vector<std::uint8_t>;
using Pixels = std::vector<std::int32_t>;

// Tiles of 8- and 16-bit images take CFITSIO's 32-bit coder; tiles of
// 32-bit images its 64-bit one.
enum class Width { k16, k32 };

Bytes encode(const Pixels& pixels, int columns, int rows, int scale, Width width) {
    std::vector<char> out(pixels.size() * 16 + 1024);
    long size = long(out.size());
    int status = 0;
    if (width == Width::k16) {
        std::vector<int> copy(pixels.begin(), pixels.end());
        fits_hcompress(copy.data(), columns, rows, scale, out.data(), &size, &status);
    } else {
        std::vector<LONGLONG> copy(pixels.begin(), pixels.end());
        fits_hcompress64(copy.data(), columns, rows, scale, out.data(), &size, &status);
    }
    EXPECT_EQ(status, 0) << "CFITSIO could not encode";
    if (status != 0) return {};
    return Bytes(out.begin(), out.begin() + size);
}

// What CFITSIO's decoder makes of a stream of a columns x rows tile.
Pixels oracle(const Bytes& stream, int columns, int rows, bool smooth, Width width) {
    const std::size_t count = std::size_t(columns) * std::size_t(rows);
    Bytes input = stream;
    int nx = 0, ny = 0, scale = 0, status = 0;
    Pixels result(count);
    if (width == Width::k16) {
        std::vector<int> values(count);
        fits_hdecompress(input.data(), smooth, values.data(), &nx, &ny, &scale, &status);
        std::copy(values.begin(), values.end(), result.begin());
    } else {
        // The 64-bit decoder packs its results as ints at the start of its array.
        std::vector<LONGLONG> values(count);
        fits_hdecompress64(input.data(), smooth, values.data(), &nx, &ny, &scale, &status);
        std::memcpy(result.data(), values.data(), count * sizeof(std::int32_t));
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(nx, columns);
    EXPECT_EQ(ny, rows);
    return result;
}

// Our decoder, with an output of exactly the tile's size; the fault's text,
// or "" when it decoded.
std::string decode(const Bytes& stream, int columns, int rows, bool smooth, Pixels& out) {
    out.assign(std::size_t(columns) * std::size_t(rows), 0);
    const Fault fault = decodeHcompress(stream, columns, rows, smooth, out);
    return fault == nullptr ? "" : fault;
}

enum class Kind { kNoise, kGradient, kConstant, kExtremes, kStars };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::kNoise: return "Noise";
        case Kind::kGradient: return "Gradient";
        case Kind::kConstant: return "Constant";
        case Kind::kExtremes: return "Extremes";
        case Kind::kStars: return "Stars";
    }
    return "?";
}

// An image of values in the width's range; `margin` keeps them that far
// inside it.
Pixels makeImage(Kind kind, Width width, int columns, int rows, std::int64_t margin = 0) {
    const std::int64_t low = (width == Width::k16 ? INT16_MIN : INT32_MIN) + margin;
    const std::int64_t high = (width == Width::k16 ? INT16_MAX : INT32_MAX) - margin;
    const std::uint64_t span = std::uint64_t(high - low) + 1;
    std::mt19937_64 random(std::uint64_t(columns) * 1000003u + std::uint64_t(rows) * 7919u + unsigned(kind));
    Pixels image(std::size_t(columns) * std::size_t(rows));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            std::int64_t v = 0;
            switch (kind) {
                case Kind::kNoise: v = low + std::int64_t(random() % span); break;
                case Kind::kGradient:
                    v = low / 2 + (high / 300) * x + (high / 350) * y + std::int64_t(random() % 3);
                    break;
                case Kind::kConstant: v = width == Width::k16 ? -1234 : 123456789; break;
                case Kind::kExtremes: {
                    const std::uint64_t pick = random() % 4;
                    v = pick == 0 ? low : pick == 1 ? high : ((x + y) % 2 == 0 ? low : high);
                    break;
                }
                case Kind::kStars: v = 1000 + std::int64_t(random() % 41) - 20; break;
            }
            image[std::size_t(y) * std::size_t(columns) + std::size_t(x)] =
                std::int32_t(std::clamp(v, low, high));
        }
    }
    if (kind == Kind::kStars) {
        // A few stars: peaks near the top of the range falling off with the
        // square of the distance.
        for (int star = 0; star < 4; ++star) {
            const int cx = int(random() % unsigned(columns)), cy = int(random() % unsigned(rows));
            const double peak = double(high) * 0.9;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < columns; ++x) {
                    const double d2 = double((x - cx) * (x - cx) + (y - cy) * (y - cy));
                    auto& p = image[std::size_t(y) * std::size_t(columns) + std::size_t(x)];
                    p = std::int32_t(std::min<double>(double(high), p + peak / (1.0 + d2)));
                }
        }
    }
    return image;
}

struct Size {
    int columns, rows;
};
// The last is fpack's usual tile of a 4096-column image. Tiles of one row
// or column stay short: for them CFITSIO's decoder writes past a block of
// zero bytes, by a few bytes at these lengths and by half the row at long
// ones, which corrupts the heap.
constexpr Size kSizes[] = {{1, 1},   {1, 7},    {7, 1},     {2, 2},    {3, 5},
                           {16, 16}, {100, 37}, {200, 200}, {4096, 16}};
constexpr int kScales[] = {0, 1, 4, 16, 100};

// A 1 x 1 tile has no transform: its one value is the origin, digitized
// (rounded to a multiple of the scale, halves away from zero). CFITSIO's
// decoder gives 0 for it, from a shift by a negative count.
std::int32_t singleValue(std::int32_t v, int scale) {
    if (scale <= 1) return v;
    const std::int32_t d = (scale + 1) / 2 - 1;
    return (v > 0 ? v + d : v - d) / scale * scale;
}

// Lossy tiles of 32-bit images keep this far inside the range, so that
// their rounding errors (a few times the scale) cannot leave it.
constexpr std::int64_t kLossyMargin = 1 << 20;

constexpr const char* kEndsEarly = "HCOMPRESS data ends early";
constexpr const char* kOutside = "HCOMPRESS value outside the 32-bit range";

struct RoundTrip {
    Kind kind;
    Width width;
};

void PrintTo(const RoundTrip& trip, std::ostream* os) {
    *os << kindName(trip.kind) << (trip.width == Width::k16 ? " 16-bit" : " 32-bit");
}

class HcompressRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(HcompressRoundTrip, EqualsCfitsioDecoder) {
    const auto [kind, width] = GetParam();
    for (const Size size : kSizes) {
        for (const int scale : kScales) {
            const std::int64_t margin = width == Width::k32 && scale > 1 ? kLossyMargin : 0;
            const Pixels image = makeImage(kind, width, size.columns, size.rows, margin);
            const Bytes stream = encode(image, size.columns, size.rows, scale, width);
            ASSERT_FALSE(stream.empty());
            for (const bool smooth : {false, true}) {
                SCOPED_TRACE(testing::Message() << size.columns << "x" << size.rows << " scale " << scale
                                                << " smooth " << smooth);
                Pixels ours;
                ASSERT_EQ(decode(stream, size.columns, size.rows, smooth, ours), "");
                if (image.size() == 1) {
                    EXPECT_EQ(ours[0], singleValue(image[0], scale));
                    continue;
                }
                EXPECT_EQ(ours, oracle(stream, size.columns, size.rows, smooth, width));
                if (scale <= 1) {
                    EXPECT_EQ(ours, image);
                }
            }
        }
    }
}

std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> cases;
    for (const Kind kind : {Kind::kNoise, Kind::kGradient, Kind::kConstant, Kind::kExtremes, Kind::kStars})
        for (const Width width : {Width::k16, Width::k32}) cases.push_back({kind, width});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Images, HcompressRoundTrip, ::testing::ValuesIn(roundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& param) {
                             return std::string(kindName(param.param.kind)) +
                                    (param.param.width == Width::k16 ? "16" : "32");
                         });

// Rounding a lossy tile of 32-bit extremes leaves the range: CFITSIO wraps
// such values around, ours is a fault.
TEST(Hcompress, LossyValuesOutsideTheRangeAreAFault) {
    const Pixels image = makeImage(Kind::kExtremes, Width::k32, 16, 16);
    const Bytes stream = encode(image, 16, 16, 16, Width::k32);
    Pixels ours;
    EXPECT_EQ(decode(stream, 16, 16, false, ours), kOutside);
    const Pixels theirs = oracle(stream, 16, 16, false, Width::k32);
    bool wrapped = false;
    for (std::size_t k = 0; k < image.size(); ++k)
        wrapped = wrapped || std::abs(std::int64_t(theirs[k]) - image[k]) > (std::int64_t{1} << 31);
    EXPECT_TRUE(wrapped);

    const Bytes single = encode({INT32_MAX}, 1, 1, 4, Width::k32);
    EXPECT_EQ(decode(single, 1, 1, false, ours), kOutside);
}

// The convention's own tiles: an image CFITSIO writes tile-compressed,
// each tile's bytes read back from the table and decoded with ZTILE1 as the
// columns and ZTILE2 as the rows, gives the image's rows.
TEST(Hcompress, DecodesTheConventionsTiles) {
    constexpr int kColumns = 12, kRows = 8, kTileRows = 4;
    std::size_t size = 2880 * 4;
    void* memory = std::malloc(size);
    fitsfile* file = nullptr;
    int status = 0;
    fits_create_memfile(&file, &memory, &size, 2880, std::realloc, &status);
    long tile[2] = {kColumns, kTileRows};
    long axes[2] = {kColumns, kRows};
    fits_set_compression_type(file, HCOMPRESS_1, &status);
    fits_set_tile_dim(file, 2, tile, &status);
    fits_create_img(file, SHORT_IMG, 2, axes, &status);
    std::vector<short> image(kColumns * kRows);
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = short(int(k * 37 % 101) - 50);
    fits_write_img(file, TSHORT, 1, LONGLONG(image.size()), image.data(), &status);
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);

    fits_open_memfile(&file, "tiles", READONLY, &memory, &size, 0, nullptr, &status);
    int type = 0;
    fits_movabs_hdu(file, 2, &type, &status);
    for (int t = 0; t < kRows / kTileRows; ++t) {
        LONGLONG count = 0, offset = 0;
        fits_read_descriptll(file, 1, t + 1, &count, &offset, &status);
        ASSERT_EQ(status, 0);
        Bytes stream(static_cast<std::size_t>(count));
        int anyNull = 0;
        fits_read_col(file, TBYTE, 1, t + 1, 1, count, nullptr, stream.data(), &anyNull, &status);
        ASSERT_EQ(status, 0);
        Pixels ours;
        ASSERT_EQ(decode(stream, kColumns, kTileRows, false, ours), "");
        const auto first = image.begin() + t * kTileRows * kColumns;
        EXPECT_EQ(ours, Pixels(first, first + kTileRows * kColumns)) << "tile " << t;
    }
    fits_close_file(file, &status);
    std::free(memory);
}

// Valid streams of a few shapes, each with sign bits and several planes.
struct Sample {
    Size size;
    int scale;
    Bytes stream;
};

std::vector<Sample> samples() {
    std::vector<Sample> out;
    for (const auto& [kind, width, size, scale] : {std::tuple{Kind::kNoise, Width::k16, Size{16, 16}, 0},
                                                   std::tuple{Kind::kStars, Width::k32, Size{37, 20}, 16},
                                                   std::tuple{Kind::kGradient, Width::k16, Size{1, 7}, 4},
                                                   std::tuple{Kind::kConstant, Width::k16, Size{5, 3}, 0}})
        out.push_back(
            {size, scale,
             encode(makeImage(kind, width, size.columns, size.rows), size.columns, size.rows, scale, width)});
    return out;
}

TEST(HcompressHostile, EveryTruncationEndsEarly) {
    for (const Sample& sample : samples()) {
        for (std::size_t length = 0; length < sample.stream.size(); ++length) {
            SCOPED_TRACE(testing::Message()
                         << sample.size.columns << "x" << sample.size.rows << " cut to " << length);
            const Bytes cut(sample.stream.begin(), sample.stream.begin() + std::ptrdiff_t(length));
            Pixels out;
            EXPECT_EQ(decode(cut, sample.size.columns, sample.size.rows, true, out), kEndsEarly);
        }
    }
}

// Every byte flipped in three ways: a fault or some values, never a crash;
// the header's fields give their own faults.
TEST(HcompressHostile, FlippedBytes) {
    for (const Sample& sample : samples()) {
        for (std::size_t at = 0; at < sample.stream.size(); ++at) {
            for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
                Bytes stream = sample.stream;
                stream[at] ^= mask;
                for (const bool smooth : {false, true}) {
                    Pixels out;
                    const std::string fault =
                        decode(stream, sample.size.columns, sample.size.rows, smooth, out);
                    if (at < 2) {
                        EXPECT_EQ(fault, "not HCOMPRESS data");
                    } else if (at < 10) {
                        EXPECT_EQ(fault, "HCOMPRESS dimensions differ from the tile's");
                    }
                }
            }
        }
    }
}

TEST(HcompressHostile, DimensionsDiffer) {
    const Sample sample = samples()[1];
    const auto [columns, rows] = sample.size;
    Pixels out(std::size_t(columns) * std::size_t(rows));
    EXPECT_STREQ(decodeHcompress(sample.stream, rows, columns, false, out),
                 "HCOMPRESS dimensions differ from the tile's");
    Pixels longer(out.size() + 1);
    EXPECT_STREQ(decodeHcompress(sample.stream, columns, rows, false, longer),
                 "HCOMPRESS tile size differs from its output");
    EXPECT_STREQ(decodeHcompress(sample.stream, 0, rows, false, {}),
                 "HCOMPRESS tile size differs from its output");
}

// A 2 x 2 tile's stream made by hand: each quadrant holds one coefficient.
Bytes header2x2(int scale, std::int64_t origin, std::uint8_t planes0, std::uint8_t planes1,
                std::uint8_t planes2) {
    Bytes s = {0xDD, 0x99, 0, 0, 0, 2, 0, 0, 0, 2};
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(std::uint8_t(std::uint32_t(scale) >> shift));
    for (int shift = 56; shift >= 0; shift -= 8) s.push_back(std::uint8_t(std::uint64_t(origin) >> shift));
    s.insert(s.end(), {planes0, planes1, planes2});
    return s;
}

TEST(HcompressHostile, HandMadeStreams) {
    Pixels out(4);
    // No planes, the end code, no signs: a flat tile of the origin / 4.
    Bytes flat = header2x2(0, 4000, 0, 0, 0);
    flat.push_back(0x00);
    EXPECT_EQ(decodeHcompress(flat, 2, 2, false, out), nullptr);
    EXPECT_EQ(out, (Pixels{1000, 1000, 1000, 1000}));

    Bytes noEnd = header2x2(0, 4000, 0, 0, 0);
    noEnd.push_back(0x70);
    EXPECT_STREQ(decodeHcompress(noEnd, 2, 2, false, out), "HCOMPRESS end code missing");

    Bytes badCode = header2x2(0, 4000, 0, 1, 0);
    badCode.insert(badCode.end(), {0x58, 0x00, 0x00});
    EXPECT_STREQ(decodeHcompress(badCode, 2, 2, false, out),
                 "HCOMPRESS bit plane has an unknown format code");

    for (const std::uint8_t planes : {64, 255}) {
        Bytes many = header2x2(0, 4000, 0, planes, 0);
        many.resize(many.size() + 64, 0x08);
        EXPECT_STREQ(decodeHcompress(many, 2, 2, false, out), "HCOMPRESS bit-plane count out of range");
    }

    // 63 planes, each written directly with its bit set: coefficients of
    // 2^63 - 1 in both mixed quadrants.
    Bytes huge = header2x2(0, 4000, 0, 63, 0);
    huge.resize(huge.size() + 2 * 63, 0x08);
    huge.insert(huge.end(), {0x00, 0x00});
    EXPECT_STREQ(decodeHcompress(huge, 2, 2, false, out), "HCOMPRESS coefficient out of range");

    // Valid coefficients multiplied past the bound by the scale.
    Bytes scaled = header2x2(1 << 30, std::int64_t{1} << 40, 0, 0, 0);
    scaled.push_back(0x00);
    EXPECT_STREQ(decodeHcompress(scaled, 2, 2, false, out), "HCOMPRESS coefficient out of range");

    Bytes outside = header2x2(0, std::int64_t{1} << 40, 0, 0, 0);
    outside.push_back(0x00);
    EXPECT_STREQ(decodeHcompress(outside, 2, 2, false, out), kOutside);
}

}  // namespace
