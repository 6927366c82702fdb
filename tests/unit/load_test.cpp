// fltLoad through the in-memory kernel: the sample conversions of each
// depth, the row flags and indices, the page clamp, the bitmap fields it
// writes, every failure with the rows delivered before it and the order of
// the releases after it, and the sizes it refuses before allocating.
//
// Every block of the fake kernel is exactly as large as asked, so a RowSink
// that reads its row's full length shows an undersized row under
// AddressSanitizer; the recorder also checks that each row lies inside a
// live block.
#include "fake/FakeKernel.h"
#include "support/FitsBuilder.h"

#include "host/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int64_t>;

constexpr std::int32_t kUnset = 77;  // orientation and colorOrder before the call
constexpr std::uintptr_t kUserData = 0xC0FFEE;
constexpr std::int32_t kDataStart = 2880;  // data offset of a one-block primary header

struct Delivery {
    std::uint32_t flags = 0;
    std::int32_t index = 0;
    std::int32_t count = 0;
    std::uintptr_t userData = 0;
    BitmapDescriptor* bitmap = nullptr;
    const std::uint8_t* data = nullptr;
    Bytes bytes;
    // Where rowData lies among the live blocks: the block's start and size,
    // or null when it lies in none.
    const void* block = nullptr;
    std::size_t blockBytes = 0;
};

struct Recorder {
    fake::KernelScope* kernel = nullptr;
    std::size_t rowLength = 0;
    std::int32_t stopAt = -1;
    std::int32_t stopWith = kStatusOk;
    std::vector<Delivery> rows;
};

std::int32_t recordRow(std::uintptr_t context, BitmapDescriptor* bitmap, std::uint8_t* rowData,
                       std::uint32_t flags, std::int32_t rowIndex, std::int32_t rowCount,
                       std::uintptr_t userData) {
    auto& recorder = *reinterpret_cast<Recorder*>(context);
    Delivery d;
    d.flags = flags;
    d.index = rowIndex;
    d.count = rowCount;
    d.userData = userData;
    d.bitmap = bitmap;
    d.data = rowData;
    // Reads every byte of the row: past the end of an exact block is a fault.
    d.bytes.assign(rowData, rowData + recorder.rowLength);
    const auto* p = reinterpret_cast<const std::uint8_t*>(rowData);
    for (const fake::Block& b : recorder.kernel->liveBlocks()) {
        const auto* start = static_cast<const std::uint8_t*>(b.pointer);
        if (p >= start && p + recorder.rowLength <= start + b.bytes) {
            d.block = b.pointer;
            d.blockBytes = b.bytes;
        }
    }
    recorder.rows.push_back(std::move(d));
    return rowIndex == recorder.stopAt ? recorder.stopWith : kStatusOk;
}

struct Call {
    std::string fileName = "a.fits";
    bool nullName = false;
    std::int32_t bitsPerPixel = 8;
    std::int32_t height = 1;  // the bitmap's
    std::int32_t page = 1;
    std::size_t rowLength = 0;
    std::int32_t stopAt = -1;
    std::int32_t stopWith = kStatusOk;
};

struct Result {
    std::int32_t status = 0;
    std::vector<Delivery> rows;
    BitmapDescriptor bitmap{};
    std::int32_t pageAfter = 0;
};

Result load(fake::KernelScope& k, const Call& call) {
    Recorder recorder;
    recorder.kernel = &k;
    recorder.rowLength = call.rowLength;
    recorder.stopAt = call.stopAt;
    recorder.stopWith = call.stopWith;
    Result result;
    result.bitmap = {1, call.height, call.bitsPerPixel, kUnset, kUnset};
    ReadOptions options{0x11111111u, 0x22222222u, call.page};
    LoadRequest request{call.nullName ? nullptr : call.fileName.c_str(), &result.bitmap, recordRow, kUserData,
                        reinterpret_cast<std::uintptr_t>(&recorder),     &options};
    result.status = fltLoad(&request);
    result.rows = std::move(recorder.rows);
    result.pageAfter = options.pageNumber;
    EXPECT_EQ(options.passThrough1, 0x11111111u);
    EXPECT_EQ(options.passThrough2, 0x22222222u);
    for (const Delivery& d : result.rows) {
        EXPECT_EQ(d.bitmap, &result.bitmap) << "row " << d.index;
        EXPECT_EQ(d.count, 1) << "row " << d.index;
        EXPECT_EQ(d.userData, kUserData) << "row " << d.index;
        if (call.rowLength > 0) {
            EXPECT_NE(d.block, nullptr) << "row " << d.index << " lies in no live block";
        }
    }
    return result;
}

std::vector<std::uint16_t> as16(const Bytes& row) {
    std::vector<std::uint16_t> out(row.size() / 2);
    std::memcpy(out.data(), row.data(), out.size() * 2);
    return out;
}

std::vector<std::uint32_t> as32(const Bytes& row) {
    std::vector<std::uint32_t> out(row.size() / 4);
    std::memcpy(out.data(), row.data(), out.size() * 4);
    return out;
}

std::vector<std::int32_t> indices(const Result& r) {
    std::vector<std::int32_t> out;
    for (const Delivery& d : r.rows) out.push_back(d.index);
    return out;
}

std::vector<std::uint32_t> flagsOf(const Result& r) {
    std::vector<std::uint32_t> out;
    for (const Delivery& d : r.rows) out.push_back(d.flags);
    return out;
}

// Reads the filter made at or past a byte offset: data reads.
std::size_t readsFrom(const fake::KernelScope& k, std::int64_t offset) {
    std::size_t n = 0;
    for (const fake::Event& e : k.events(fake::Kind::Read))
        if (e.position >= offset) ++n;
    return n;
}

// Nothing leaked or misused, the file closed exactly once and last.
void expectClosedOnce(const fake::KernelScope& k) {
    EXPECT_THAT(k.problems(), IsEmpty());
    EXPECT_EQ(k.count(fake::Kind::Open), 1u);
    EXPECT_EQ(k.count(fake::Kind::Close), 1u);
    ASSERT_FALSE(k.releases().empty());
    EXPECT_TRUE(k.releases().back().isClose);
}

// A primary header with the given cards between SIMPLE and END, no data.
Bytes header(const std::function<void(fits::Builder&)>& cards) {
    fits::Builder b;
    b.card("SIMPLE", true);
    cards(b);
    return std::move(b.end()).bytes();
}

Bytes headerWithAxes(int bitpix, std::int64_t width, std::int64_t height) {
    return header([&](fits::Builder& b) {
        b.card("BITPIX", bitpix).card("NAXIS", 2).card("NAXIS1", width).card("NAXIS2", height);
    });
}

Samples iota(std::int64_t count, std::int64_t first = 0) {
    Samples out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back(first + i);
    return out;
}

// ---- Sample conversions ---------------------------------------------------

struct Conversion {
    const char* name;
    std::int32_t width;
    Samples samples;  // height = samples / width rows
    std::vector<std::uint32_t> expected;
};

void PrintTo(const Conversion& c, std::ostream* out) { *out << c.name; }

std::string conversionName(const ::testing::TestParamInfo<Conversion>& info) { return info.param.name; }

// Loads one page of the given depth and returns all samples of all rows.
std::vector<std::uint32_t> loadSamples(int bitpix, const Conversion& c) {
    fake::KernelScope k;
    const auto height = static_cast<std::int32_t>(c.samples.size()) / c.width;
    k.addFile("a.fits", fits::simpleImage(bitpix, c.width, height, c.samples));
    const std::size_t rowLength = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(bitpix / 8);
    Result r = load(k, {.bitsPerPixel = bitpix, .height = height, .rowLength = rowLength});
    EXPECT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.rows.size(), static_cast<std::size_t>(height));
    EXPECT_THAT(k.problems(), IsEmpty());
    std::vector<std::uint32_t> out;
    for (const Delivery& d : r.rows) {
        if (bitpix == 8) out.insert(out.end(), d.bytes.begin(), d.bytes.end());
        if (bitpix == 16)
            for (std::uint16_t v : as16(d.bytes)) out.push_back(v);
        if (bitpix == 32)
            for (std::uint32_t v : as32(d.bytes)) out.push_back(v);
    }
    return out;
}

class Load16 : public ::testing::TestWithParam<Conversion> {};

TEST_P(Load16, DeliversNativeUnsignedSamples) {
    EXPECT_THAT(loadSamples(16, GetParam()), ElementsAreArray(GetParam().expected));
}

// Range 1..2047 stretches s - minimum onto 0..65535 (MulDiv rounding, halves
// away from zero); any other range flips the top bit. The range is the
// page's, not the row's.
INSTANTIATE_TEST_SUITE_P(
    Conversions, Load16,
    ::testing::Values(
        Conversion{"ZeroOne", 2, {0, 1}, {0x0000, 0xFFFF}},
        Conversion{"HalfRoundsAwayFromZero", 3, {0, 1, 2}, {0x0000, 0x8000, 0xFFFF}},
        Conversion{"Range2047", 2, {0, 2047}, {0x0000, 0xFFFF}},
        Conversion{"Range2048IsNotScaled", 2, {0, 2048}, {0x8000, 0x8000 + 2048}},
        Conversion{"StretchStartsAtTheMinimum", 3, {100, 150, 200}, {0x0000, 0x8000, 0xFFFF}},
        Conversion{"NegativeMinimum", 2, {-1, 0}, {0x0000, 0xFFFF}},
        Conversion{"FlatPage", 3, {5, 5, 5}, {0x8005, 0x8005, 0x8005}},
        Conversion{"FullRange", 2, {-32768, 32767}, {0x0000, 0xFFFF}},
        Conversion{"WideRangeWithNegatives", 3, {-1000, 0, 1500}, {0x8000 - 1000, 0x8000, 0x8000 + 1500}},
        Conversion{"BigEndianBytes", 2, {0x0102, 0x0A0B}, {0x8102, 0x8A0B}},
        Conversion{"RangeOverThePageNotTheRow", 1, {100, 150, 200}, {0x0000, 0x8000, 0xFFFF}},
        Conversion{
            "WideRangeOverThePage", 2, {0, 1, 3000, 3001}, {0x8000, 0x8001, 0x8000 + 3000, 0x8000 + 3001}}),
    conversionName);

class Load32 : public ::testing::TestWithParam<Conversion> {};

TEST_P(Load32, DeliversGreyLevelsInThreeBytes) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t v : GetParam().expected) words.push_back(v | v << 8 | v << 16);
    EXPECT_THAT(loadSamples(32, GetParam()), ElementsAreArray(words));
}

// Grey levels: trunc(s x scale) + trunc(-minimum x scale), scale =
// float(255 / range), clamped to 0..255; range and offset are 64-bit. The
// separate truncations keep some maxima at 254, INT32_MIN..INT32_MAX too.
INSTANTIATE_TEST_SUITE_P(
    Conversions, Load32,
    ::testing::Values(Conversion{"ZeroOne", 2, {0, 1}, {0, 255}},
                      Conversion{"OneTwoThree", 3, {1, 2, 3}, {0, 128, 255}},
                      Conversion{"SeparateTruncations", 3, {-1, 0, 1}, {0, 127, 254}},
                      Conversion{"FlatPage", 2, {7, 7}, {0, 0}},
                      Conversion{"LargeCloseValues", 2, {1000000000, 1000000001}, {0, 255}},
                      Conversion{"FullRange", 3, {INT32_MIN, 0, INT32_MAX}, {0, 127, 254}},
                      Conversion{"RangeOverThePageNotTheRow", 1, {-100, -50, 0}, {0, 127, 254}},
                      Conversion{"WideRange", 4, {0, 1000, 2000, 255000}, {0, 1, 2, 255}},
                      // float(255 / range) rounds up here: unclamped, the maximum would be 256.
                      Conversion{"ClampedAt255", 2, {479240606, 479243264}, {0, 255}},
                      // float(255 / 7) rounds down: 7 x scale is 254.99..., where the
                      // double scale would give 255.
                      Conversion{"SinglePrecisionScale", 2, {0, 7}, {0, 254}}),
    conversionName);

TEST(Load8, BytesPassUnchangedRowByRow) {
    const Conversion c{
        "Bytes", 5, {0, 1, 127, 128, 255, 9, 8, 7, 6, 5}, {0, 1, 127, 128, 255, 9, 8, 7, 6, 5}};
    EXPECT_THAT(loadSamples(8, c), ElementsAreArray(c.expected));
}

// ---- Rows: flags, indices, where rowData points ---------------------------

TEST(LoadRows, FlagsMarkTheFirstRowAndTheBitmapsLastRow) {
    struct Case {
        std::int32_t pageHeight;
        std::int32_t bitmapHeight;
        std::vector<std::uint32_t> flags;
    };
    const std::vector<Case> cases = {
        {1, 1, {15}},          {3, 3, {7, 3, 11}}, {3, 5, {7, 3, 3}},  // bitmap taller: Last never set
        {4, 2, {7, 11, 3, 3}},  // bitmap shorter: Last on a middle row, the rows go on
        {2, 0, {7, 3}},
    };
    for (int bitpix : {8, 16, 32}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << bitpix << "-bit page of " << c.pageHeight
                                            << " rows, bitmap of " << c.bitmapHeight);
            fake::KernelScope k;
            k.addFile("a.fits", fits::simpleImage(bitpix, 2, c.pageHeight, iota(2 * c.pageHeight)));
            Result r = load(k, {.bitsPerPixel = bitpix,
                                .height = c.bitmapHeight,
                                .rowLength = static_cast<std::size_t>(bitpix / 4)});
            EXPECT_EQ(r.status, kStatusOk);
            EXPECT_THAT(flagsOf(r), ElementsAreArray(c.flags));
            EXPECT_THAT(indices(r), ElementsAreArray(iota(c.pageHeight)));
            expectClosedOnce(k);
        }
    }
}

// 8-bit rows share one row buffer of exactly one row; 16- and 32-bit row r
// is row r of a page buffer of exactly the page. Rows come in file order.
TEST(LoadRows, RowDataIsExactlyOneRowOfItsBuffer) {
    for (int bitpix : {8, 16, 32}) {
        SCOPED_TRACE(testing::Message() << bitpix << "-bit");
        const std::int32_t width = 3;
        const std::int32_t height = 4;
        const std::size_t rowLength = static_cast<std::size_t>(width * bitpix / 8);
        fake::KernelScope k;
        // Row r holds r, r, r: a wide range for 16 bits, a known ramp otherwise.
        Samples samples;
        for (std::int32_t r = 0; r < height; ++r)
            for (std::int32_t x = 0; x < width; ++x) samples.push_back(bitpix == 16 ? r * 1000 : r);
        k.addFile("a.fits", fits::simpleImage(bitpix, width, height, samples));
        Result r = load(k, {.bitsPerPixel = bitpix, .height = height, .rowLength = rowLength});
        ASSERT_EQ(r.status, kStatusOk);
        ASSERT_EQ(r.rows.size(), 4u);
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const Delivery& d = r.rows[i];
            ASSERT_NE(d.block, nullptr);
            const auto* start = static_cast<const std::uint8_t*>(d.block);
            if (bitpix == 8) {
                EXPECT_EQ(d.data, start);
                EXPECT_EQ(d.blockBytes, rowLength);
                EXPECT_THAT(d.bytes, ElementsAre(i, i, i));
            } else {
                EXPECT_EQ(d.data, start + i * rowLength);
                EXPECT_EQ(d.blockBytes, rowLength * 4);
            }
        }
        if (bitpix == 16) {
            EXPECT_EQ(as16(r.rows[3].bytes)[0], 0x8000 + 3000);
        }
        if (bitpix == 32) {
            EXPECT_EQ(as32(r.rows[3].bytes)[0], 0x00FFFFFFu);
        }
        // One read per row.
        EXPECT_EQ(readsFrom(k, kDataStart), 4u);
        expectClosedOnce(k);
    }
}

TEST(LoadRows, EightBitCubeDeliversOnlyItsFirstPlane) {
    fake::KernelScope k;
    Samples samples;
    for (int plane = 0; plane < 3; ++plane)
        for (int i = 0; i < 8; ++i) samples.push_back(plane * 100 + i);
    k.addFile("a.fits", fits::imageHdu(true, 8, {4, 2, 3}, samples));
    Result r = load(k, {.height = 2, .rowLength = 4});
    EXPECT_EQ(r.status, kStatusOk);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_THAT(r.rows[0].bytes, ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(r.rows[1].bytes, ElementsAre(4, 5, 6, 7));
    EXPECT_EQ(readsFrom(k, kDataStart), 2u);
    expectClosedOnce(k);
}

// ---- Records the load writes ------------------------------------------------

TEST(LoadRecords, PageNumberIsClampedInPlaceAndNamesThePageLoaded) {
    struct Case {
        std::int32_t requested;
        std::int32_t loaded;
    };
    {
        fake::KernelScope k;
        k.addFile("a.fits", fits::simpleImage(8, 2, 1, {4, 5}));
        for (const Case& c : std::vector<Case>{{0, 1}, {-3, 1}, {99, 1}, {INT32_MIN, 1}, {INT32_MAX, 1}}) {
            SCOPED_TRACE(c.requested);
            Result r = load(k, {.page = c.requested, .rowLength = 2});
            EXPECT_EQ(r.status, kStatusOk);
            EXPECT_EQ(r.pageAfter, c.loaded);
            ASSERT_EQ(r.rows.size(), 1u);
            EXPECT_THAT(r.rows[0].bytes, ElementsAre(4, 5));
        }
        EXPECT_THAT(k.problems(), IsEmpty());
    }
    // Three pages: 8-bit primary, a 16-bit image, a table stepped over, a
    // 32-bit image. Each page's first sample tells which was loaded.
    const Bytes pages =
        fits::join({fits::simpleImage(8, 2, 1, {4, 5}, true), fits::imageExtension(16, 2, 1, {0, 3000}),
                    fits::binTableExtension(2, {1, 2, 3, 4}), fits::imageExtension(32, 2, 1, {0, 1})});
    const std::vector<std::uint32_t> first = {0, 4, 0x8000, 0};
    const std::vector<std::uint32_t> second = {0, 5, 0x8000 + 3000, 0x00FFFFFF};
    for (const Case& c : std::vector<Case>{{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {99, 3}}) {
        SCOPED_TRACE(c.requested);
        fake::KernelScope k;
        k.addFile("a.fits", pages);
        const int bits[] = {0, 8, 16, 32};
        const int bitpix = bits[c.loaded];
        Result r =
            load(k, {.bitsPerPixel = bitpix, .page = c.requested, .rowLength = std::size_t(bitpix / 4)});
        EXPECT_EQ(r.status, kStatusOk);
        EXPECT_EQ(r.pageAfter, c.loaded);
        ASSERT_EQ(r.rows.size(), 1u);
        const Bytes& row = r.rows[0].bytes;
        const std::vector<std::uint32_t> got = bitpix == 8 ? std::vector<std::uint32_t>{row[0], row[1]}
                                               : bitpix == 16
                                                   ? std::vector<std::uint32_t>{as16(row)[0], as16(row)[1]}
                                                   : as32(row);
        EXPECT_THAT(got, ElementsAre(first[c.loaded], second[c.loaded]));
        expectClosedOnce(k);
    }
    // A scan that fails leaves the request unclamped.
    fake::KernelScope k;
    k.addFile("a.fits", fits::imageHdu(true, 16, {2, 1, 2}, {1, 2, 3, 4}));
    Result r = load(k, {.page = 99});
    EXPECT_EQ(r.status, kStatusBadFormat);
    EXPECT_EQ(r.pageAfter, 99);
}

// orientation 4 and the colour order of the page's depth (not the bitmap's)
// are written before kernelPrepare8BitBitmap, which only 8-bit pages get,
// once, before any buffer is allocated.
TEST(LoadRecords, OrientationAndColorOrderComeFromThePage) {
    struct Case {
        int pageBits;  // 0: a header without BITPIX
        int bitmapBits;
        std::int32_t colorOrder;
    };
    for (const Case& c : std::vector<Case>{{8, 8, kColorOrderGrey8},
                                           {8, 32, kColorOrderGrey8},
                                           {16, 16, kColorOrderOther},
                                           {16, 8, kColorOrderOther},
                                           {32, 32, kColorOrderGrey32},
                                           {32, 16, kColorOrderGrey32},
                                           {0, 8, kColorOrderOther}}) {
        SCOPED_TRACE(testing::Message() << c.pageBits << "-bit page, " << c.bitmapBits << "-bit bitmap");
        fake::KernelScope k;
        k.addFile("a.fits", c.pageBits == 0 ? header([](fits::Builder& b) {
                      b.card("NAXIS", 2).card("NAXIS1", 2).card("NAXIS2", 2);
                  })
                                            : fits::simpleImage(c.pageBits, 2, 2, {1, 2, 3, 4}));
        Result r =
            load(k, {.bitsPerPixel = c.bitmapBits, .height = 2, .rowLength = std::size_t(c.pageBits / 4)});
        EXPECT_EQ(r.status, kStatusOk);
        EXPECT_EQ(r.rows.size(), 2u);
        EXPECT_EQ(r.bitmap.orientation, kOrientationFileOrder);
        EXPECT_EQ(r.bitmap.colorOrder, c.colorOrder);
        EXPECT_EQ(r.bitmap.bitsPerPixel, c.bitmapBits);
        EXPECT_EQ(r.bitmap.width, 1);  // the loader never compares or writes the width
        const auto prepares = k.events(fake::Kind::Prepare);
        if (c.pageBits != 8) {
            EXPECT_THAT(prepares, IsEmpty());
            continue;
        }
        ASSERT_EQ(prepares.size(), 1u);
        EXPECT_EQ(prepares[0].bitmap.orientation, kOrientationFileOrder);
        EXPECT_EQ(prepares[0].bitmap.colorOrder, kColorOrderGrey8);
        const auto allocs = k.events(fake::Kind::Alloc);
        ASSERT_FALSE(allocs.empty());
        EXPECT_LT(prepares[0].sequence, allocs[0].sequence);
    }
}

// The file is opened to read with flags 0 and mode 0x100; every block is
// tagged Common\Fit and every allocation and release has a line of its own.
TEST(LoadRecords, OpensToReadAndTagsEveryBlock) {
    fake::KernelScope k;
    k.addFile("a.fits", fits::simpleImage(16, 2, 2, {1, 2, 3, 4}));
    Result r = load(k, {.bitsPerPixel = 16, .height = 2, .rowLength = 4});
    ASSERT_EQ(r.status, kStatusOk);
    const auto opens = k.events(fake::Kind::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].fileName, "a.fits");
    EXPECT_EQ(opens[0].flags, 0);
    EXPECT_EQ(opens[0].mode, 0x100);
    const auto allocs = k.events(fake::Kind::Alloc);
    ASSERT_EQ(allocs.size(), 2u);
    EXPECT_EQ(allocs[0].tag, u"Common\\Fit");
    EXPECT_EQ(allocs[1].tag, u"Common\\Fit");
    EXPECT_NE(allocs[0].line, allocs[1].line);
    ASSERT_EQ(k.releases().size(), 3u);
    EXPECT_EQ(k.releases()[0].freeTag, u"Common\\Fit");
    EXPECT_EQ(k.releases()[1].freeTag, u"Common\\Fit");
    EXPECT_NE(k.releases()[0].freeLine, k.releases()[1].freeLine);
    EXPECT_NE(k.releases()[0].freeLine, 0);
    expectClosedOnce(k);
}

// ---- Failures ---------------------------------------------------------------

Bytes image8() { return fits::simpleImage(8, 4, 3, iota(12)); }
Bytes image16() { return fits::simpleImage(16, 4, 3, iota(12, -3000)); }
Bytes image32() { return fits::simpleImage(32, 4, 3, iota(12, -5)); }
// Page 1 8-bit 4x3, page 2 16-bit 4x3, page 3 32-bit 4x3: a directory of
// two 16-byte entries. Page 2's data starts at 3 x 2880, page 3's at 5 x 2880.
Bytes threePages() {
    return fits::join({fits::simpleImage(8, 4, 3, iota(12), true),
                       fits::imageExtension(16, 4, 3, iota(12, -3000)),
                       fits::imageExtension(32, 4, 3, iota(12, -5))});
}
Bytes notSimple() { return std::move(fits::Builder().card("SIMPLE", false).card("BITPIX", 8).end()).bytes(); }
Bytes shorterThanACard() { return Bytes(40, ' '); }
Bytes cube16() { return fits::imageHdu(true, 16, {4, 3, 2}, iota(24)); }
Bytes headerWithoutEnd() {
    Bytes b = image8();
    b.resize(400);
    return b;
}
// One good image extension, then one whose depth fails the whole file.
Bytes badSecondExtension() {
    return fits::join({fits::simpleImage(8, 4, 3, iota(12), true), fits::imageExtension(16, 4, 3, iota(12)),
                       fits::imageHdu(false, 24, {2, 1}, {1, 2})});
}

struct Failure {
    const char* name;
    Bytes (*file)();
    int bitmapBits = 8;
    int page = 1;
    std::function<void(fake::KernelScope&)> inject = {};
    std::size_t failDataRead = 0;  // the nth data read is short, keeping keep bytes
    std::int32_t keep = 0;
    bool nullName = false;
    std::int32_t stopAt = -1;
    std::int32_t stopWith = kStatusOk;
    // Expected:
    std::int32_t status = kStatusOk;
    std::size_t rows = 0;
    std::vector<std::string> releases = {};  // empty: the file was never opened
    bool scanned = false;                    // the bitmap's fields were written
};

void PrintTo(const Failure& f, std::ostream* out) { *out << f.name; }

std::string failureName(const ::testing::TestParamInfo<Failure>& info) { return info.param.name; }

class LoadFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(LoadFailure, ReturnsItsStatusAfterTheRowsBeforeItAndReleasesInOrder) {
    const Failure& f = GetParam();
    const int pageBits[] = {0, 8, 16, 32};
    const int bits = f.page >= 1 && f.page <= 3 ? pageBits[f.page] : 8;
    const bool singleImage = f.file != threePages && f.file != badSecondExtension;
    const int rowBits = singleImage ? f.bitmapBits : bits;
    const Call call{.nullName = f.nullName,
                    .bitsPerPixel = f.bitmapBits,
                    .height = 3,
                    .page = f.page,
                    .rowLength = rowBits == 24 ? 0 : std::size_t(4 * rowBits / 8),
                    .stopAt = f.stopAt,
                    .stopWith = f.stopWith};
    // Header cards are read 80 bytes at a time, rows of these pages in
    // fewer: a clean run tells how many reads come before the data.
    std::size_t headerReads = 0;
    if (f.failDataRead != 0) {
        fake::KernelScope clean;
        clean.addFile("a.fits", f.file());
        ASSERT_EQ(load(clean, call).status, kStatusOk);
        for (const fake::Event& e : clean.events(fake::Kind::Read)) headerReads += e.count == 80 ? 1 : 0;
    }
    fake::KernelScope k;
    k.addFile("a.fits", f.file());
    if (f.inject) f.inject(k);
    if (f.failDataRead != 0) k.failRead(headerReads + f.failDataRead, f.keep);
    Result r = load(k, call);
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(r.rows.size(), f.rows);
    EXPECT_THAT(indices(r), ElementsAreArray(iota(static_cast<std::int64_t>(f.rows))));
    EXPECT_THAT(k.releaseSummary(), ElementsAreArray(f.releases));
    EXPECT_THAT(k.problems(), IsEmpty());
    const bool opened = !f.releases.empty();
    EXPECT_EQ(k.count(fake::Kind::Close), opened ? 1u : 0u);
    EXPECT_TRUE(k.openHandles().empty());
    if (!opened && f.status != kStatusOpenFailed) {
        EXPECT_EQ(k.count(fake::Kind::Open), 0u);
    }
    EXPECT_EQ(k.count(fake::Kind::Free) + (opened ? 1u : 0u), k.releases().size());
    EXPECT_EQ(r.bitmap.orientation, f.scanned ? kOrientationFileOrder : kUnset);
    EXPECT_EQ(r.pageAfter, f.page);
}

const std::string kClose = "close a.fits";
const std::string kDirectory1 = "free 16 Common\\io";
const std::string kDirectory2 = "free 32 Common\\io";
std::string fit(int bytes) { return "free " + std::to_string(bytes) + " Common\\Fit"; }
std::function<void(fake::KernelScope&)> failAlloc(std::size_t n) {
    return [n](fake::KernelScope& k) { k.failAlloc(n); };
}
std::function<void(fake::KernelScope&)> cutReadsAt(std::int64_t offset) {
    return [offset](fake::KernelScope& k) { k.limitReads("a.fits", offset); };
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadFailure,
    ::testing::Values(
        // Before the open: the bitmap's depth first, then the name.
        Failure{.name = "BitmapDepth24", .file = image8, .bitmapBits = 24, .status = kStatusBadDepth},
        Failure{.name = "BitmapDepth24BeforeTheName",
                .file = image8,
                .bitmapBits = 24,
                .nullName = true,
                .status = kStatusBadDepth},
        Failure{.name = "BitmapDepth0", .file = image8, .bitmapBits = 0, .status = kStatusBadDepth},
        Failure{.name = "NullFileName", .file = image8, .nullName = true, .status = kStatusNoFileName},
        Failure{.name = "OpenFails",
                .file = image8,
                .inject = [](fake::KernelScope& k) { k.failOpen(1); },
                .status = kStatusOpenFailed},
        Failure{.name = "NoSuchFile",
                .file = image8,
                .inject = [](fake::KernelScope& k) { k.removeFile("a.fits"); },
                .status = kStatusOpenFailed},
        // Signature and header scan: the file closed, a directory released first.
        Failure{.name = "SignatureNotSimple",
                .file = notSimple,
                .status = kStatusBadFormat,
                .releases = {kClose}},
        Failure{.name = "SignatureUnreadable",
                .file = shorterThanACard,
                .status = kStatusReadFailed,
                .releases = {kClose}},
        Failure{.name = "HeaderCube16",
                .file = cube16,
                .bitmapBits = 16,
                .status = kStatusBadFormat,
                .releases = {kClose}},
        Failure{.name = "HeaderWithoutEnd",
                .file = headerWithoutEnd,
                .status = kStatusReadFailed,
                .releases = {kClose}},
        Failure{.name = "HeaderBadExtensionAfterADirectoryEntry",
                .file = badSecondExtension,
                .status = kStatusBadDepth,
                .releases = {kDirectory1, kClose}},
        Failure{.name = "HeaderDirectoryCannotGrow",
                .file = threePages,
                .inject = [](fake::KernelScope& k) { k.failRealloc(1); },
                .status = kStatusNoMemory,
                .releases = {kDirectory1, kClose}},
        // Row buffer (the first Common\Fit block).
        Failure{.name = "RowBuffer8",
                .file = image8,
                .inject = failAlloc(1),
                .status = kStatusNoMemory,
                .releases = {kClose},
                .scanned = true},
        Failure{.name = "RowBuffer16",
                .file = image16,
                .bitmapBits = 16,
                .inject = failAlloc(1),
                .status = kStatusNoMemory,
                .releases = {kClose},
                .scanned = true},
        Failure{.name = "RowBuffer32",
                .file = image32,
                .bitmapBits = 32,
                .inject = failAlloc(1),
                .status = kStatusNoMemory,
                .releases = {kClose},
                .scanned = true},
        Failure{.name = "RowBufferWithDirectory",
                .file = threePages,
                .bitmapBits = 16,
                .page = 2,
                .inject = failAlloc(2),
                .status = kStatusNoMemory,
                .releases = {kDirectory2, kClose},
                .scanned = true},
        // Page buffer: the row buffer goes first.
        Failure{.name = "PageBuffer16",
                .file = image16,
                .bitmapBits = 16,
                .inject = failAlloc(2),
                .status = kStatusNoMemory,
                .releases = {fit(8), kClose},
                .scanned = true},
        Failure{.name = "PageBuffer32",
                .file = image32,
                .bitmapBits = 32,
                .inject = failAlloc(2),
                .status = kStatusNoMemory,
                .releases = {fit(16), kClose},
                .scanned = true},
        Failure{.name = "PageBufferWithDirectory",
                .file = threePages,
                .bitmapBits = 32,
                .page = 3,
                .inject = failAlloc(3),
                .status = kStatusNoMemory,
                .releases = {fit(16), kDirectory2, kClose},
                .scanned = true},
        // Short reads: 8-bit rows already delivered stay delivered; 16 and 32
        // bits read the whole page first and deliver nothing.
        Failure{.name = "ShortRead8",
                .file = image8,
                .inject = cutReadsAt(kDataStart + 2 * 4 + 1),
                .status = kStatusReadFailed,
                .rows = 2,
                .releases = {fit(4), kClose},
                .scanned = true},
        Failure{.name = "ShortReadOfTheFirstRow8",
                .file = image8,
                .inject = cutReadsAt(kDataStart + 3),
                .status = kStatusReadFailed,
                .rows = 0,
                .releases = {fit(4), kClose},
                .scanned = true},
        Failure{.name = "ShortRead16",
                .file = image16,
                .bitmapBits = 16,
                .inject = cutReadsAt(kDataStart + 2 * 8 + 1),
                .status = kStatusReadFailed,
                .releases = {fit(24), fit(8), kClose},
                .scanned = true},
        Failure{.name = "ShortReadOfTheLastRow32",
                .file = image32,
                .bitmapBits = 32,
                .inject = cutReadsAt(kDataStart + 47),
                .status = kStatusReadFailed,
                .releases = {fit(48), fit(16), kClose},
                .scanned = true},
        Failure{.name = "ShortReadWithDirectory8",
                .file = threePages,
                .failDataRead = 2,
                .keep = 2,
                .status = kStatusReadFailed,
                .rows = 1,
                .releases = {fit(4), kDirectory2, kClose},
                .scanned = true},
        Failure{.name = "ShortReadWithDirectory16",
                .file = threePages,
                .bitmapBits = 16,
                .page = 2,
                .failDataRead = 3,
                .keep = 5,
                .status = kStatusReadFailed,
                .releases = {fit(24), fit(8), kDirectory2, kClose},
                .scanned = true},
        // RowSink: its first result other than kStatusOk, unchanged.
        Failure{.name = "SinkZeroOnRowZero",
                .file = image8,
                .stopAt = 0,
                .stopWith = 0,
                .status = 0,
                .rows = 1,
                .releases = {fit(4), kClose},
                .scanned = true},
        Failure{.name = "SinkZeroOnRowZero16",
                .file = image16,
                .bitmapBits = 16,
                .stopAt = 0,
                .stopWith = 0,
                .status = 0,
                .rows = 1,
                .releases = {fit(24), fit(8), kClose},
                .scanned = true},
        Failure{.name = "SinkZeroOnRowZero32",
                .file = image32,
                .bitmapBits = 32,
                .stopAt = 0,
                .stopWith = 0,
                .status = 0,
                .rows = 1,
                .releases = {fit(48), fit(16), kClose},
                .scanned = true},
        Failure{.name = "SinkNegative8",
                .file = image8,
                .stopAt = 1,
                .stopWith = -1234,
                .status = -1234,
                .rows = 2,
                .releases = {fit(4), kClose},
                .scanned = true},
        Failure{.name = "SinkPositive16",
                .file = image16,
                .bitmapBits = 16,
                .stopAt = 1,
                .stopWith = 2,
                .status = 2,
                .rows = 2,
                .releases = {fit(24), fit(8), kClose},
                .scanned = true},
        Failure{.name = "SinkMostNegative32",
                .file = image32,
                .bitmapBits = 32,
                .stopAt = 0,
                .stopWith = INT32_MIN,
                .status = INT32_MIN,
                .rows = 1,
                .releases = {fit(48), fit(16), kClose},
                .scanned = true},
        Failure{.name = "SinkOnTheLastRowWithDirectory32",
                .file = threePages,
                .bitmapBits = 32,
                .page = 3,
                .stopAt = 2,
                .stopWith = kStatusReadFailed,
                .status = kStatusReadFailed,
                .rows = 3,
                .releases = {fit(48), fit(16), kDirectory2, kClose},
                .scanned = true}),
    failureName);

// A file cut inside the data unit (not just its reads): 8-bit delivers its
// complete rows; 16 and 32 bits, which need the whole page, allocate nothing
// and deliver nothing. A data unit that ends with its last sample, without
// the block padding, loads whole.
TEST(LoadCut, FileCutInsideTheData) {
    struct Case {
        int bitpix;
        std::size_t keep;  // bytes of data kept
        std::int32_t status;
        std::size_t rows;
        std::vector<std::string> releases;
    };
    const std::vector<Case> cases = {
        {8, 2 * 4 + 3, kStatusReadFailed, 2, {fit(4), kClose}},
        {8, 1, kStatusReadFailed, 0, {kClose}},  // not even the first row: nothing allocated
        {8, 12, kStatusOk, 3, {fit(4), kClose}},
        {16, 2 * 8 + 3, kStatusReadFailed, 0, {kClose}},
        {16, 23, kStatusReadFailed, 0, {kClose}},
        {16, 24, kStatusOk, 3, {fit(24), fit(8), kClose}},
        {32, 40, kStatusReadFailed, 0, {kClose}},
        {32, 47, kStatusReadFailed, 0, {kClose}},
        {32, 48, kStatusOk, 3, {fit(48), fit(16), kClose}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitpix << "-bit, " << c.keep << " data bytes");
        fake::KernelScope k;
        Bytes bytes = fits::simpleImage(c.bitpix, 4, 3, iota(12));
        bytes.resize(kDataStart + c.keep);
        k.addFile("a.fits", bytes);
        Result r = load(k, {.bitsPerPixel = c.bitpix, .height = 3, .rowLength = std::size_t(c.bitpix / 2)});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.rows.size(), c.rows);
        EXPECT_THAT(k.releaseSummary(), ElementsAreArray(c.releases));
        expectClosedOnce(k);
    }
}

// ---- Pages without samples, and sizes beyond the 32-bit range -------------

TEST(LoadSizes, NoRowsDeliversNothingAndAllocatesNothing) {
    for (int bitpix : {8, 16, 32}) {
        for (std::int64_t height : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{INT32_MIN}}) {
            SCOPED_TRACE(testing::Message() << bitpix << "-bit, height " << height);
            fake::KernelScope k;
            k.addFile("a.fits", headerWithAxes(bitpix, 4, height));
            Result r = load(k, {.bitsPerPixel = bitpix, .rowLength = 0});
            EXPECT_EQ(r.status, kStatusOk);
            EXPECT_THAT(r.rows, IsEmpty());
            EXPECT_EQ(k.count(fake::Kind::Alloc), 0u);
            EXPECT_EQ(r.bitmap.orientation, kOrientationFileOrder);
            EXPECT_THAT(k.releaseSummary(), ElementsAre(kClose));
            expectClosedOnce(k);
        }
    }
}

TEST(LoadSizes, EmptyRowsAreDeliveredWithoutReadingOrAllocating) {
    struct Case {
        const char* what;
        Bytes file;
        std::int32_t rows;
        std::int32_t colorOrder;
    };
    const std::vector<Case> cases = {
        {"8-bit width 0", headerWithAxes(8, 0, 3), 3, kColorOrderGrey8},
        {"16-bit width 0", headerWithAxes(16, 0, 3), 3, kColorOrderOther},
        {"32-bit width 0", headerWithAxes(32, 0, 2), 2, kColorOrderGrey32},
        {"no BITPIX",
         header([](fits::Builder& b) { b.card("NAXIS", 2).card("NAXIS1", 5).card("NAXIS2", 2); }), 2,
         kColorOrderOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::KernelScope k;
        k.addFile("a.fits", c.file);
        Result r = load(k, {.height = c.rows, .rowLength = 0});
        EXPECT_EQ(r.status, kStatusOk);
        EXPECT_THAT(indices(r), ElementsAreArray(iota(c.rows)));
        EXPECT_EQ(r.rows.front().flags, 7u);
        EXPECT_EQ(r.rows.back().flags, 11u);
        EXPECT_EQ(r.bitmap.colorOrder, c.colorOrder);
        EXPECT_EQ(k.count(fake::Kind::Alloc), 0u);
        EXPECT_EQ(readsFrom(k, kDataStart), 0u);
        expectClosedOnce(k);
    }
    // A RowSink failure on an empty row still ends the load.
    fake::KernelScope k;
    k.addFile("a.fits", headerWithAxes(16, 0, 3));
    Result r = load(k, {.bitsPerPixel = 16, .stopAt = 1, .stopWith = -99});
    EXPECT_EQ(r.status, -99);
    EXPECT_EQ(r.rows.size(), 2u);
    expectClosedOnce(k);
}

// Sizes that do not fit 32 bits are refused as memory would be, before any
// allocation; within the sizes, data the file cannot hold is a short read
// found before any allocation (16/32 bits: the page, 8 bits: the first row).
TEST(LoadSizes, RefusedBeforeAnyAllocation) {
    struct Case {
        const char* what;
        int bitpix;
        std::int64_t width;
        std::int64_t height;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"negative width", 8, -5, 3, kStatusNoMemory},
        {"negative width, 16-bit", 16, -1, 1, kStatusNoMemory},
        {"32-bit row beyond INT32_MAX", 32, 600000000, 1, kStatusNoMemory},
        {"32-bit 65536 x 65536", 32, 65536, 65536, kStatusNoMemory},
        {"16-bit 46341 x 46341", 16, 46341, 46341, kStatusNoMemory},
        {"16-bit page of 2^31 bytes", 16, 65536, 16384, kStatusNoMemory},
        {"16-bit page of 2^31 - 32768 bytes, 3 KB file", 16, 65535, 16384, kStatusReadFailed},
        {"16-bit 1 GiB page, 3 KB file", 16, 16384, 32768, kStatusReadFailed},
        {"32-bit 1 GiB page, 3 KB file", 32, 8192, 32768, kStatusReadFailed},
        {"8-bit 65536 x 65536, 3 KB file", 8, 65536, 65536, kStatusReadFailed},
        {"8-bit first row beyond the file", 8, 1000, 1, kStatusReadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::KernelScope k;
        Bytes bytes = headerWithAxes(c.bitpix, c.width, c.height);
        bytes.resize(bytes.size() + 200, 0);  // some data, far less than claimed
        k.addFile("a.fits", bytes);
        Result r = load(k, {.bitsPerPixel = c.bitpix});
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.rows, IsEmpty());
        EXPECT_EQ(k.count(fake::Kind::Alloc), 0u);
        EXPECT_EQ(k.largestRequest(), 0u);
        EXPECT_EQ(r.bitmap.orientation, kOrientationFileOrder);
        EXPECT_THAT(k.releaseSummary(), ElementsAre(kClose));
        expectClosedOnce(k);
    }
}

// An 8-bit page streams: a header claiming a page of 1 GB whose first row is
// in the file allocates one row and delivers what is there.
TEST(LoadSizes, EightBitPageLargerThanTheFileStreamsWhatIsThere) {
    fake::KernelScope k;
    Bytes bytes = headerWithAxes(8, 100, 10000000);
    bytes.resize(bytes.size() + 250, 9);
    k.addFile("a.fits", bytes);
    Result r = load(k, {.height = 10000000, .rowLength = 100});
    EXPECT_EQ(r.status, kStatusReadFailed);
    EXPECT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(k.largestRequest(), 100u);
    EXPECT_THAT(k.releaseSummary(), ElementsAre(fit(100), kClose));
    expectClosedOnce(k);
}

}  // namespace
