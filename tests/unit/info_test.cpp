// fltInfo on files built in code, through the in-memory kernel: the status
// of every header shape that matters, every InfoRecord field, the in-place
// clamp of the requested page, the bitmap size without 32-bit wrap, the
// host's file left open and everything the call took released. Each case
// also runs the header scan on its own, to show where the data starts.
#include "Common/io/FitReader.h"
#include "fake/FakeKernel.h"
#include "host/filter.h"
#include "support/FitsBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using fitsfilter::FitReader;
using fitsfilter::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

const std::string kName = "i.fits";
// A negative marker that no expected value in these tests uses, so a field fltInfo skipped can't
// pass for one it wrote.
constexpr std::int32_t kUnwritten = -77;       // what the host's records hold before a call
constexpr std::uint32_t kPass1 = 0xFFFFFFFFu;  // pass-through values with every bit pattern
constexpr std::uint32_t kPass2 = 0x80000001u;  // that a sign or width mistake would change
// Both 32-bit halves are non-zero and differ, so a write that touched one half of byteSize would
// still show up in the comparison.
constexpr std::uint64_t kUnwrittenSize = 0xDEADBEEFCAFEF00Dull;

// ---- Files ---------------------------------------------------------------

// SIMPLE = T and BITPIX; the caller adds the rest.
fits::Builder primary(int bitpix) {
    // There is no END and no padding here. Taking bytes() straight from this builder therefore
    // gives a header that breaks off after BITPIX, which the end-of-file depth cases rely on.
    fits::Builder b;
    b.card("SIMPLE", true).card("BITPIX", bitpix);
    return b;
}

// A primary header with these axes and no data.
Bytes image(int bitpix, const std::vector<std::int64_t>& axes) {
    // The sample list is empty because fltInfo judges a single-image file by its header. That is
    // why the table can ask for axes such as INT32_MAX without any memory for pixels.
    return fits::imageHdu(true, bitpix, axes, {});
}

Bytes firstBytes(Bytes bytes, std::size_t count) {
    // The count has to be below the current size to cut the file short; a larger one would append
    // zero bytes instead.
    bytes.resize(count);
    return bytes;
}

// A header of exactly `cards` cards, END included.
Bytes headerOfCards(int cards) {
    fits::Builder b = primary(8);
    b.card("NAXIS", 2).card("NAXIS1", 4).card("NAXIS2", 3);
    // Five cards are already in place and END takes the last one, so cards - 6 fillers are added.
    // For 36 that is 30 fillers, and 5 + 30 + 1 = 36. With fewer than 6 the loop adds nothing and
    // the header still has 6 cards.
    for (int i = 5; i < cards - 1; ++i) b.rawCard("COMMENT filler");
    return b.end().bytes();
}

// A whole HDU with width x height zero samples, so that the walk over it
// lands on the next header.
Bytes withData(bool isPrimary, int bitpix, std::int64_t width, std::int64_t height, bool extend = false) {
    // One 64-bit value is held for each sample, whatever the bitpix, so this helper is for small
    // images. The sizes used here have to be honest: a directory walk steps over the data by the
    // header's figures, and a mismatch would land it off the next header.
    return fits::imageHdu(isPrimary, bitpix, {width, height}, std::vector<std::int64_t>(width * height, 0),
                          extend);
}

// A 16-bit 64x48 primary with EXTEND = T, an 8-bit 50x30 image extension, a
// table and a 32-bit 33x20 image extension: three pages.
Bytes threePages() {
    // Pages are numbered in file order and the table takes no number, so the 33x20 image is page 3
    // although it is the fourth unit in the file. The differing depths and sizes make a wrong page
    // visible in each field checked.
    return fits::join({withData(true, 16, 64, 48, true), withData(false, 8, 50, 30),
                       fits::binTableExtension(4, Bytes(8, 1)), withData(false, 32, 33, 20)});
}

// ---- Running fltInfo ------------------------------------------------------

InfoRecord unwrittenInfo() {
    // The record has no initial values of its own here, so each field is set by hand. A field
    // added to InfoRecord must be given a value here too, or two fresh records may differ when
    // compared byte by byte.
    InfoRecord info;
    info.formatCode = kUnwritten;
    info.width = kUnwritten;
    info.height = kUnwritten;
    info.bitsPerPixel = kUnwritten;
    info.byteSize = kUnwrittenSize;
    info.orientation = kUnwritten;
    info.colorOrder = kUnwritten;
    info.pageNumber = kUnwritten;
    info.totalPages = kUnwritten;
    // These differ from kPass1 and kPass2, so a success test can tell that fltInfo copied the
    // values over from the options, and a failure test that it did not.
    info.passThrough1 = 0x11111111u;
    info.passThrough2 = 0x22222222u;
    return info;
}

// Compares the raw bytes rather than field by field, so a stray write anywhere in the record
// counts as a difference.
bool sameInfo(const InfoRecord& a, const InfoRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Holds what the host sees after a call. The info record starts with the markers, so whatever
// still holds one afterwards was left alone by the filter.
struct Outcome {
    Status status = 0;
    InfoRecord info = unwrittenInfo();
    ReadOptions options{};
    std::int32_t handle = -1;
};

// fltInfo on the named file, opened as a host opens it, asking for a page.
Outcome runInfo(fake::KernelScope& k, const std::string& name, std::int32_t page) {
    Outcome out;
    // The options are filled before the call because fltInfo both reads the page from them and
    // writes the clamped page back into the same record.
    out.options = {kPass1, kPass2, page};
    out.handle = k.openForHost(name);
    // The request points at the records inside out, so the filter writes straight into the result
    // that is returned. The request itself lives no longer than this function.
    InfoRequest request{out.handle, &out.info, &out.options};
    out.status = fltInfo(&request);
    return out;
}

// The host's handle is still open and the filter took nothing it kept.
void expectHandleKeptAndNothingLeft(const fake::KernelScope& k, std::int32_t handle) {
    EXPECT_TRUE(k.isOpen(handle));
    EXPECT_EQ(k.count(fake::Kind::Close), 0u);
    // Zero holds although the test did open the file: openForHost is not counted as an Open event,
    // so any count here would come from the filter opening a file itself.
    EXPECT_EQ(k.count(fake::Kind::Open), 0u);
    EXPECT_THAT(k.problems(), IsEmpty());
}

// Takes the page that was asked for, since the clamp happens in place: a call that fails must
// leave even an out-of-range page number as the host wrote it.
void expectUntouched(const Outcome& out, std::int32_t requestedPage) {
    EXPECT_TRUE(sameInfo(out.info, unwrittenInfo())) << "InfoRecord written on failure";
    EXPECT_EQ(out.options.pageNumber, requestedPage);
    EXPECT_EQ(out.options.passThrough1, kPass1);
    EXPECT_EQ(out.options.passThrough2, kPass2);
}

// ---- The table -------------------------------------------------------------

struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    Bytes bytes;
    Status status;
    // The page as fltInfo reports it, when status is kStatusOk.
    std::int32_t width = 0;
    // The zero defaults are themselves expectations: a successful row that leaves out a field,
    // such as colorOrder for 8-bit images, still has it compared with 0.
    std::int32_t height = 0;
    std::int32_t bitsPerPixel = 0;
    std::int32_t colorOrder = 0;
    std::uint64_t byteSize = 0;
    // The reader after scanPrimaryHeader (dataOffset stays 0 on failure).
    std::int32_t planes = 0;
    // Where the pixel data begins, which is the header's length rounded up to whole 2880-byte
    // blocks. A failing row keeps 0, and the scan test checks that too.
    std::int32_t dataOffset = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Builds the rows that both InfoTable tests run over, so each row states what fltInfo reports and
// what the bare header scan leaves in the reader. Designated initializers must follow the order in
// which Case declares its fields.
std::vector<Case> cases() {
    constexpr std::int32_t kBlock = 2880;
    std::vector<Case> t;
    // Depths, colour orders and strides.
    t.push_back({.name = "Bits8_100x50",
                 .bytes = image(8, {100, 50}),
                 .status = kStatusOk,
                 .width = 100,
                 .height = 50,
                 .bitsPerPixel = 8,
                 .colorOrder = 0,
                 .byteSize = 5000,
                 .dataOffset = kBlock});
    // Rows are padded to a multiple of 4 bytes: 3 pixels of one byte take 4, and two rows make 8.
    // Without the padding the size would be 6.
    t.push_back({.name = "Bits8Width3Stride4",
                 .bytes = image(8, {3, 2}),
                 .status = kStatusOk,
                 .width = 3,
                 .height = 2,
                 .bitsPerPixel = 8,
                 .colorOrder = 0,
                 .byteSize = 2 * 4,
                 .dataOffset = kBlock});
    // One 16-bit pixel is 2 bytes and is padded to 4, so five rows make 20 bytes and not 10.
    t.push_back({.name = "Bits16Width1Stride4",
                 .bytes = image(16, {1, 5}),
                 .status = kStatusOk,
                 .width = 1,
                 .height = 5,
                 .bitsPerPixel = 16,
                 .colorOrder = 2,
                 .byteSize = 5 * 4,
                 .dataOffset = kBlock});
    t.push_back({.name = "Bits32Width3Stride12",
                 .bytes = image(32, {3, 2}),
                 .status = kStatusOk,
                 .width = 3,
                 .height = 2,
                 .bitsPerPixel = 32,
                 .colorOrder = 1,
                 .byteSize = 2 * 12,
                 .dataOffset = kBlock});
    t.push_back({.name = "Bits16_100x50",
                 .bytes = image(16, {100, 50}),
                 .status = kStatusOk,
                 .width = 100,
                 .height = 50,
                 .bitsPerPixel = 16,
                 .colorOrder = 2,
                 .byteSize = 10000,
                 .dataOffset = kBlock});
    // A row is 65536 * 4 = 2^18 bytes, times 2^16 rows gives 2^34. In 32-bit arithmetic this
    // product would wrap to 0.
    t.push_back({.name = "Bits32_65536Square",
                 .bytes = image(32, {65536, 65536}),
                 .status = kStatusOk,
                 .width = 65536,
                 .height = 65536,
                 .bitsPerPixel = 32,
                 .colorOrder = 1,
                 .byteSize = std::uint64_t{1} << 34,
                 .dataOffset = kBlock});
    // Axis shapes.
    t.push_back({.name = "OneAxis",
                 .bytes = image(8, {7}),
                 .status = kStatusOk,
                 .width = 7,
                 .height = 1,
                 .bitsPerPixel = 8,
                 .byteSize = 8,
                 .dataOffset = kBlock});
    // With no NAXIS card at all both sizes stay 0 and the file is still accepted. This differs
    // from a NAXIS of 0, which is refused with kStatusNoAxes.
    t.push_back({.name = "NoNaxis",
                 .bytes = primary(8).end().bytes(),
                 .status = kStatusOk,
                 .bitsPerPixel = 8,
                 .dataOffset = kBlock});
    // A missing BITPIX is not an error: the depth stays 0, which makes the size 0 as well. The
    // colour order is 2, the same as for 16 bits, so that value is also what a depth other than 8
    // and 32 gets.
    t.push_back({.name = "NoBitpix",
                 .bytes = fits::Builder()
                              .card("SIMPLE", true)
                              .card("NAXIS", 2)
                              .card("NAXIS1", 5)
                              .card("NAXIS2", 4)
                              .end()
                              .bytes(),
                 .status = kStatusOk,
                 .width = 5,
                 .height = 4,
                 .bitsPerPixel = 0,
                 .colorOrder = 2,
                 .byteSize = 0,
                 .dataOffset = kBlock});
    // The sizes become 1 x 1 rather than 0 x 0, unlike a header without NAXIS. No axis place is
    // open, so NAXIS1 = 9 is passed over as an ordinary card, and the one-byte row is padded to 4.
    t.push_back({.name = "NegativeNaxisReadsNoAxisCard",
                 .bytes = primary(8).card("NAXIS", -1).card("NAXIS1", 9).end().bytes(),
                 .status = kStatusOk,
                 .width = 1,
                 .height = 1,
                 .bitsPerPixel = 8,
                 .byteSize = 4,
                 .dataOffset = kBlock});
    // The size covers a single plane, 3 rows of 4 bytes, even though the file declares three. The
    // plane count is kept in the reader and is not part of what fltInfo reports.
    t.push_back({.name = "Cube8ThreePlanes",
                 .bytes = image(8, {4, 3, 3}),
                 .status = kStatusOk,
                 .width = 4,
                 .height = 3,
                 .bitsPerPixel = 8,
                 .byteSize = 12,
                 .planes = 3,
                 .dataOffset = kBlock});
    t.push_back({.name = "Cube16OnePlane",
                 .bytes = image(16, {4, 3, 1}),
                 .status = kStatusOk,
                 .width = 4,
                 .height = 3,
                 .bitsPerPixel = 16,
                 .colorOrder = 2,
                 .byteSize = 24,
                 .planes = 1,
                 .dataOffset = kBlock});
    t.push_back({.name = "Cube32OnePlane",
                 .bytes = image(32, {4, 3, 1}),
                 .status = kStatusOk,
                 .width = 4,
                 .height = 3,
                 .bitsPerPixel = 32,
                 .colorOrder = 1,
                 .byteSize = 48,
                 .planes = 1,
                 .dataOffset = kBlock});
    // A fourth axis is tolerated while its length is 1. The third axis of 2 is recorded as the
    // plane count and leaves the reported size at 12.
    t.push_back({.name = "FourthAxisOne",
                 .bytes = image(8, {4, 3, 2, 1}),
                 .status = kStatusOk,
                 .width = 4,
                 .height = 3,
                 .bitsPerPixel = 8,
                 .byteSize = 12,
                 .planes = 2,
                 .dataOffset = kBlock});
    // The third axis place is held by a card with another name. Its value of 1 is accepted, but
    // planes stays 0 because the name is not NAXIS3; the same card with 2 is refused further down.
    t.push_back(
        {.name = "ThirdAxisOtherNameOne",
         .bytes =
             primary(8).card("NAXIS", 3).card("NAXIS1", 4).card("NAXIS2", 3).card("OTHER", 1).end().bytes(),
         .status = kStatusOk,
         .width = 4,
         .height = 3,
         .bitsPerPixel = 8,
         .byteSize = 12,
         .dataOffset = kBlock});
    // Axis cards are taken by position: a COMMENT and NAXIS1 are the two
    // axis cards, and the NAXIS2 after them is an ordinary card.
    t.push_back({.name = "CommentTakesAnAxisPlace",
                 .bytes = primary(8)
                              .card("NAXIS", 2)
                              .rawCard("COMMENT x")
                              .card("NAXIS1", 4)
                              .card("NAXIS2", 3)
                              .end()
                              .bytes(),
                 .status = kStatusOk,
                 .width = 1,
                 .height = 1,
                 .bitsPerPixel = 8,
                 .byteSize = 4,
                 .dataOffset = kBlock});
    // END consumed as the third axis card; a second END ends the header.
    t.push_back({.name = "EndAsThirdAxisThenSecondEnd",
                 .bytes = primary(8)
                              .card("NAXIS", 3)
                              .card("NAXIS1", 4)
                              .card("NAXIS2", 3)
                              .rawCard("END")
                              .rawCard("END")
                              .padHeader()
                              .bytes(),
                 .status = kStatusOk,
                 .width = 4,
                 .height = 3,
                 .bitsPerPixel = 8,
                 .byteSize = 12,
                 .dataOffset = kBlock});
    // The second NAXIS card replaces the first, so the verdict for zero axes must not be given at
    // the card itself. It waits until END, by which time two axes have been read.
    t.push_back(
        {.name = "LaterNaxisReplacesNoAxes",
         .bytes =
             primary(8).card("NAXIS", 0).card("NAXIS", 2).card("NAXIS1", 4).card("NAXIS2", 3).end().bytes(),
         .status = kStatusOk,
         .width = 4,
         .height = 3,
         .bitsPerPixel = 8,
         .byteSize = 12,
         .dataOffset = kBlock});
    // EXTEND = F must leave the reader's extension flag at 0, which the scan test checks, so no
    // walk for further pages is made.
    t.push_back({.name = "ExtendFalseIsOnePage",
                 .bytes = primary(16)
                              .card("NAXIS", 2)
                              .card("NAXIS1", 4)
                              .card("NAXIS2", 3)
                              .card("EXTEND", false)
                              .end()
                              .bytes(),
                 .status = kStatusOk,
                 .width = 4,
                 .height = 3,
                 .bitsPerPixel = 16,
                 .colorOrder = 2,
                 .byteSize = 24,
                 .dataOffset = kBlock});
    // Where the data starts.
    t.push_back({.name = "Header36Cards",
                 .bytes = headerOfCards(36),
                 .status = kStatusOk,
                 .width = 4,
                 .height = 3,
                 .bitsPerPixel = 8,
                 .byteSize = 12,
                 .dataOffset = kBlock});
    // One card past the block: 37 * 80 = 2960 bytes, rounded up to 5760. The row before fills its
    // block exactly, 36 * 80 = 2880, and must not be pushed on to a second one.
    t.push_back({.name = "Header37Cards",
                 .bytes = headerOfCards(37),
                 .status = kStatusOk,
                 .width = 4,
                 .height = 3,
                 .bitsPerPixel = 8,
                 .byteSize = 12,
                 .dataOffset = 2 * kBlock});
    // Value fields as written by hand.
    t.push_back({.name = "AxisValuesWithComments",
                 .bytes = primary(8)
                              .card("NAXIS", 2, "axes")
                              .card("NAXIS1", 100, "width")
                              .card("NAXIS2", 5, "h")
                              .end()
                              .bytes(),
                 .status = kStatusOk,
                 .width = 100,
                 .height = 5,
                 .bitsPerPixel = 8,
                 .byteSize = 500,
                 .dataOffset = kBlock});
    // A leading plus sign is accepted and the decimal part is cut off, not rounded: 12.9 gives 12,
    // so the size is 16 * 12 = 192.
    t.push_back(
        {.name = "AxisValuesPlusSignAndDecimal",
         .bytes =
             primary(8).card("NAXIS", 2).rawCard("NAXIS1  =   +16").rawCard("NAXIS2  = 12.9").end().bytes(),
         .status = kStatusOk,
         .width = 16,
         .height = 12,
         .bitsPerPixel = 8,
         .byteSize = 192,
         .dataOffset = kBlock});
    // A blank value reads as 0. In the NAXIS2 card the equals sign is in column 9 and the digit 1
    // in column 10, ahead of the value field; from column 11 on there is just 00, hence a height
    // of 0 and not 100.
    t.push_back(
        {.name = "AxisValuesBlankAndFromColumn10",
         .bytes = primary(8).card("NAXIS", 2).rawCard("NAXIS1  =").rawCard("NAXIS2  =100").end().bytes(),
         .status = kStatusOk,
         .width = 0,
         .height = 0,
         .bitsPerPixel = 8,
         .byteSize = 0,
         .dataOffset = kBlock});
    // Hostile sizes: the bitmap size never wraps into a small figure.
    t.push_back({.name = "WidthInt32Max8Bit",
                 .bytes = image(8, {INT32_MAX, 1}),
                 .status = kStatusOk,
                 .width = INT32_MAX,
                 .height = 1,
                 .bitsPerPixel = 8,
                 .byteSize = 2147483648ull,
                 .dataOffset = kBlock});
    // The row alone is 2^30 * 4 = 2^32 bytes, so the stride as well as the product needs 64 bits.
    t.push_back({.name = "Width2Pow30At32Bit",
                 .bytes = image(32, {1 << 30, 1}),
                 .status = kStatusOk,
                 .width = 1 << 30,
                 .height = 1,
                 .bitsPerPixel = 32,
                 .colorOrder = 1,
                 .byteSize = std::uint64_t{1} << 32,
                 .dataOffset = kBlock});
    // The width is reported as -1, yet the size treats it as unsigned: 4294967295 bytes rounded up
    // to a multiple of 4 is 4294967296, which is 2^32.
    t.push_back({.name = "NegativeWidth",
                 .bytes = image(8, {-1, 1}),
                 .status = kStatusOk,
                 .width = -1,
                 .height = 1,
                 .bitsPerPixel = 8,
                 .byteSize = std::uint64_t{1} << 32,
                 .dataOffset = kBlock});
    // The stride is 4 and the height of -2 counts as 4294967294 rows, so a host sees a size far
    // too large to allocate instead of a small or negative one.
    t.push_back({.name = "NegativeHeight",
                 .bytes = image(8, {3, -2}),
                 .status = kStatusOk,
                 .width = 3,
                 .height = -2,
                 .bitsPerPixel = 8,
                 .byteSize = 4ull * 4294967294ull,
                 .dataOffset = kBlock});
    // The stride is 4294967295 * 4 = 17179869180 bytes, and multiplying by 4294967295 rows goes
    // beyond 64 bits. The result is held at the largest value instead of wrapping.
    t.push_back({.name = "SizeBeyond64BitsSaturates",
                 .bytes = image(32, {-1, -1}),
                 .status = kStatusOk,
                 .width = -1,
                 .height = -1,
                 .bitsPerPixel = 32,
                 .colorOrder = 1,
                 .byteSize = UINT64_MAX,
                 .dataOffset = kBlock});
    // No rows means size 0 however wide the image is, and such a file is still reported as a
    // success.
    t.push_back({.name = "HugeWidthNoRows",
                 .bytes = image(8, {777777701, 0}),
                 .status = kStatusOk,
                 .width = 777777701,
                 .height = 0,
                 .bitsPerPixel = 8,
                 .byteSize = 0,
                 .dataOffset = kBlock});

    // Depth refusals come at the BITPIX card, before anything after it.
    t.push_back({.name = "BitpixMinus32", .bytes = image(-32, {4, 3}), .status = kStatusBadDepth});
    t.push_back({.name = "Bitpix64", .bytes = image(64, {4, 3}), .status = kStatusBadDepth});
    t.push_back({.name = "Bitpix24", .bytes = image(24, {4, 3}), .status = kStatusBadDepth});
    // The file stops right after the BITPIX card, so reading one more card would have given
    // kStatusReadFailed. The depth status shows that the scan stopped at the card itself.
    t.push_back(
        {.name = "BitpixMinus32AtEndOfFile", .bytes = primary(-32).bytes(), .status = kStatusBadDepth});
    t.push_back({.name = "Bitpix64AtEndOfFile", .bytes = primary(64).bytes(), .status = kStatusBadDepth});
    // NAXIS = 0 comes first in the file, but its refusal waits for END while the depth is refused
    // on sight, so the depth status wins.
    t.push_back(
        {.name = "BadDepthAfterNoAxes",
         .bytes = fits::Builder().card("SIMPLE", true).card("NAXIS", 0).card("BITPIX", -64).end().bytes(),
         .status = kStatusBadDepth});
    // Axis refusals come only after END.
    t.push_back({.name = "NoAxes", .bytes = image(8, {}), .status = kStatusNoAxes});
    // The last NAXIS card decides here too: the two good axes read earlier do not save the file.
    t.push_back(
        {.name = "LaterNaxisZeroReplacesGood",
         .bytes =
             primary(8).card("NAXIS", 2).card("NAXIS1", 4).card("NAXIS2", 3).card("NAXIS", 0).end().bytes(),
         .status = kStatusNoAxes});
    // Three planes are accepted at 8 bits but refused at 16 and 32, while a single plane passes at
    // each of those depths.
    t.push_back({.name = "Cube16ThreePlanes", .bytes = image(16, {4, 3, 3}), .status = kStatusBadFormat});
    t.push_back({.name = "Cube32ThreePlanes", .bytes = image(32, {4, 3, 3}), .status = kStatusBadFormat});
    // Two refusals are pending when END is reached: three planes at 16 bits and a later NAXIS of
    // 0. The plane test is made first, so the status is kStatusBadFormat and not kStatusNoAxes.
    t.push_back({.name = "PlanesTestBeforeAxisStatus",
                 .bytes = primary(16)
                              .card("NAXIS", 3)
                              .card("NAXIS1", 4)
                              .card("NAXIS2", 3)
                              .card("NAXIS3", 3)
                              .card("NAXIS", 0)
                              .end()
                              .bytes(),
                 .status = kStatusBadFormat});
    t.push_back({.name = "FourthAxisTwo", .bytes = image(8, {4, 3, 1, 2}), .status = kStatusExtraAxis});
    t.push_back(
        {.name = "ThirdAxisOtherNameTwo",
         .bytes =
             primary(8).card("NAXIS", 3).card("NAXIS1", 4).card("NAXIS2", 3).card("OTHER", 2).end().bytes(),
         .status = kStatusExtraAxis});
    // The fourth axis of 2 would give kStatusExtraAxis, but that is held back until END. As there
    // is no END, the scan runs out of file first and the read failure is what comes back.
    t.push_back({.name = "ExtraAxisWithoutEnd",
                 .bytes = primary(8)
                              .card("NAXIS", 4)
                              .card("NAXIS1", 4)
                              .card("NAXIS2", 3)
                              .card("NAXIS3", 1)
                              .card("NAXIS4", 2)
                              .padHeader()
                              .bytes(),
                 .status = kStatusReadFailed});
    // END is taken as the third axis card here, so it does not end the header. The scan goes on
    // through the padding until the file runs out.
    t.push_back({.name = "EndAsThirdAxisNoSecondEnd",
                 .bytes = primary(8).card("NAXIS", 3).card("NAXIS1", 4).card("NAXIS2", 3).end().bytes(),
                 .status = kStatusReadFailed});
    // The signature card.
    t.push_back(
        {.name = "SimpleFalse",
         .bytes = fits::Builder().card("SIMPLE", false).card("BITPIX", 8).card("NAXIS", 0).end().bytes(),
         .status = kStatusBadFormat});
    // The keyword and the value are right but the equals sign is one column early, in 8 instead of
    // 9. The signature is matched by column.
    t.push_back(
        {.name = "SimpleEqualsInColumn8",
         .bytes = fits::Builder().rawCard("SIMPLE =                    T").card("BITPIX", 8).end().bytes(),
         .status = kStatusBadFormat});
    t.push_back({.name = "SimpleQuotedT",
                 .bytes = fits::Builder().rawCard("SIMPLE  = 'T'").card("BITPIX", 8).end().bytes(),
                 .status = kStatusBadFormat});
    t.push_back(
        {.name = "SimpleLowerCase",
         .bytes = fits::Builder().rawCard("simple  =                    T").card("BITPIX", 8).end().bytes(),
         .status = kStatusBadFormat});
    t.push_back({.name = "ExtensionFirst",
                 .bytes = fits::imageHdu(false, 8, {4, 3}, {}),
                 .status = kStatusBadFormat});
    // Files that end too soon.
    t.push_back({.name = "EmptyFile", .bytes = {}, .status = kStatusReadFailed});
    // One byte less than a card: a partial read counts as a failed read, and not as a file in the
    // wrong format.
    t.push_back({.name = "ShorterThanOneCard",
                 .bytes = firstBytes(image(8, {4, 3}), 79),
                 .status = kStatusReadFailed});
    t.push_back({.name = "OnlyTheSignature",
                 .bytes = fits::Builder().card("SIMPLE", true).bytes(),
                 .status = kStatusReadFailed});
    // The blank padding is read as ordinary cards up to the end of the file, where the next read
    // fails. The end of a block does not stand in for END.
    t.push_back({.name = "HeaderWithoutEnd",
                 .bytes = primary(8).card("NAXIS", 2).card("NAXIS1", 4).card("NAXIS2", 3).padHeader().bytes(),
                 .status = kStatusReadFailed});
    return t;
}

// GoogleTest makes a new fixture for each row and test, so no file, handle or event count carries
// over from one case to the next.
class InfoTable : public ::testing::TestWithParam<Case> {
protected:
    fake::KernelScope k;
};

TEST_P(InfoTable, ReportsThePage) {
    const Case& c = GetParam();
    k.addFile(kName, c.bytes);
    // Page 0 is out of range on purpose: a success must turn it into 1 in both records, and a
    // failure must leave the 0 in place.
    const Outcome out = runInfo(k, kName, 0);
    // Must stop the test on a mismatch, because the branch below is chosen by the expected status
    // and its checks would be meaningless after another outcome.
    ASSERT_EQ(out.status, c.status);
    if (c.status == kStatusOk) {
        EXPECT_EQ(out.info.formatCode, kFormatFits);
        EXPECT_EQ(out.info.width, c.width);
        EXPECT_EQ(out.info.height, c.height);
        EXPECT_EQ(out.info.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(out.info.byteSize, c.byteSize);
        EXPECT_EQ(out.info.orientation, kOrientationFileOrder);
        EXPECT_EQ(out.info.colorOrder, c.colorOrder);
        EXPECT_EQ(out.info.pageNumber, 1);
        EXPECT_EQ(out.info.totalPages, kUnwritten) << "single-image file: totalPages is the host's";
        EXPECT_EQ(out.info.passThrough1, kPass1);
        EXPECT_EQ(out.info.passThrough2, kPass2);
        EXPECT_EQ(out.options.pageNumber, 1);
        EXPECT_EQ(out.options.passThrough1, kPass1);
        EXPECT_EQ(out.options.passThrough2, kPass2);
    } else {
        expectUntouched(out, 0);
    }
    // No page directory for a single-image file, so nothing to allocate;
    // headers are read one card per call.
    EXPECT_EQ(k.count(fake::Kind::Alloc), 0u);
    for (const fake::Event& e : k.events(fake::Kind::Read))
        EXPECT_EQ(e.count, 80) << "read at " << e.position;
    expectHandleKeptAndNothingLeft(k, out.handle);
}

TEST_P(InfoTable, HeaderScanLeavesTheFileAtTheData) {
    const Case& c = GetParam();
    k.addFile(kName, c.bytes);
    const std::int32_t handle = k.openForHost(kName);
    // Zeroed first, so that the fields checked below, dataOffset among them, have a known value
    // even when the scan gives up early.
    FitReader reader{};
    fitsfilter::prepareReader(reader, handle);
    EXPECT_EQ(reader.fileSize, std::int32_t(c.bytes.size()));
    Status status = fitsfilter::readSignature(reader);
    // The signature call consumes the first card and the scan carries on from the second, so the
    // two must run in this order on the same reader.
    if (status == kStatusOk) status = fitsfilter::scanPrimaryHeader(reader);
    ASSERT_EQ(status, c.status);
    EXPECT_EQ(reader.dataOffset, c.dataOffset);
    if (c.status == kStatusOk) {
        EXPECT_EQ(reader.width, c.width);
        EXPECT_EQ(reader.height, c.height);
        EXPECT_EQ(reader.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(reader.planes, c.planes);
        // The scan moves on to the block boundary as well as computing it. For the 37-card header
        // the last card ends at 2960, but the file must stand at 5760.
        EXPECT_EQ(k.position(handle), c.dataOffset);
    }
    // These hold for each row, failed ones included: none of the table's files has EXTEND = T, and
    // the scan by itself builds no directory.
    EXPECT_EQ(reader.hasExtensions, 0);
    EXPECT_EQ(reader.extensions, nullptr);
    EXPECT_THAT(k.problems(), IsEmpty());
}

// cases() is called while the tests are being registered, before any of them runs, so it must not
// depend on a fake kernel being in place.
INSTANTIATE_TEST_SUITE_P(Headers, InfoTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// ---- Page selection ----------------------------------------------------------

TEST(InfoPages, SingleImageFileEndsOnPageOneWhateverIsAsked) {
    // The two limits are there for the arithmetic of the clamp: something like page - 1 would
    // overflow at INT32_MIN, and page + 1 at INT32_MAX.
    for (std::int32_t asked : {0, -2, 1, 2, 5, INT32_MAX, INT32_MIN}) {
        fake::KernelScope k;
        k.addFile(kName, image(8, {4, 3}));
        const Outcome out = runInfo(k, kName, asked);
        ASSERT_EQ(out.status, kStatusOk) << asked;
        EXPECT_EQ(out.options.pageNumber, 1) << asked;
        EXPECT_EQ(out.info.pageNumber, 1) << asked;
        EXPECT_EQ(out.info.totalPages, kUnwritten) << asked;
        EXPECT_EQ(out.info.width, 4) << asked;
        expectHandleKeptAndNothingLeft(k, out.handle);
    }
}

TEST(InfoPages, ThreePageFileClampsAndDescribesTheChosenPage) {
    // The sizes are written as rows times stride: 64 pixels of 2 bytes are 128, 50 of one byte are
    // padded to 52, and 33 of 4 bytes are 132. Requests below 1 go to page 1 and those above 3 to
    // page 3.
    const struct {
        std::int32_t asked, page, width, height, bitsPerPixel, colorOrder;
        std::uint64_t byteSize;
    } cases[] = {
        {1, 1, 64, 48, 16, 2, 48 * 128},         {2, 2, 50, 30, 8, 0, 30 * 52},
        {3, 3, 33, 20, 32, 1, 20 * 132},         {0, 1, 64, 48, 16, 2, 48 * 128},
        {-2, 1, 64, 48, 16, 2, 48 * 128},        {5, 3, 33, 20, 32, 1, 20 * 132},
        {INT32_MAX, 3, 33, 20, 32, 1, 20 * 132}, {INT32_MIN, 1, 64, 48, 16, 2, 48 * 128},
    };
    for (const auto& c : cases) {
        fake::KernelScope k;
        k.addFile(kName, threePages());
        const Outcome out = runInfo(k, kName, c.asked);
        ASSERT_EQ(out.status, kStatusOk) << c.asked;
        EXPECT_EQ(out.options.pageNumber, c.page) << c.asked;
        EXPECT_EQ(out.info.pageNumber, c.page) << c.asked;
        EXPECT_EQ(out.info.totalPages, 3) << c.asked;
        EXPECT_EQ(out.info.width, c.width) << c.asked;
        EXPECT_EQ(out.info.height, c.height) << c.asked;
        EXPECT_EQ(out.info.bitsPerPixel, c.bitsPerPixel) << c.asked;
        EXPECT_EQ(out.info.colorOrder, c.colorOrder) << c.asked;
        EXPECT_EQ(out.info.byteSize, c.byteSize) << c.asked;
        EXPECT_EQ(out.info.formatCode, kFormatFits);
        EXPECT_EQ(out.info.orientation, kOrientationFileOrder);
        EXPECT_EQ(out.info.passThrough1, kPass1);
        EXPECT_EQ(out.info.passThrough2, kPass2);
        // The directory, allocated as the reader's, released under the
        // entry point's tag; the host's file stays open.
        ASSERT_EQ(k.releases().size(), 1u) << c.asked;
        EXPECT_EQ(k.releases()[0].allocTag, u"Common\\io");
        EXPECT_EQ(k.releases()[0].freeTag, u"Common\\Fit");
        // Two entries for three pages: the directory holds the image extensions, while the primary
        // image is described by the reader itself.
        EXPECT_EQ(k.releases()[0].bytes, 2 * sizeof(fitsfilter::FitImageEntry));
        expectHandleKeptAndNothingLeft(k, out.handle);
    }
}

TEST(InfoPages, ExtendFalseAfterTrueStillBuildsTheDirectory) {
    fake::KernelScope k;
    // EXTEND = T followed by EXTEND = F still counts as extended, so the second card must not
    // clear the flag. The twelve samples are padded to a full block, which puts the extension's
    // header where the walk looks for it.
    k.addFile(kName, fits::join({primary(8)
                                     .card("NAXIS", 2)
                                     .card("NAXIS1", 4)
                                     .card("NAXIS2", 3)
                                     .card("EXTEND", true)
                                     .card("EXTEND", false)
                                     .end()
                                     .samples(8, std::vector<std::int64_t>(12, 0))
                                     .padData()
                                     .bytes(),
                                 withData(false, 16, 5, 2)}));
    const Outcome out = runInfo(k, kName, 2);
    ASSERT_EQ(out.status, kStatusOk);
    EXPECT_EQ(out.info.totalPages, 2);
    EXPECT_EQ(out.info.pageNumber, 2);
    EXPECT_EQ(out.info.width, 5);
    EXPECT_EQ(out.info.height, 2);
    EXPECT_EQ(out.info.bitsPerPixel, 16);
    EXPECT_THAT(k.releaseSummary(), ElementsAre("free 16 Common\\io"));
    expectHandleKeptAndNothingLeft(k, out.handle);
}

TEST(InfoPages, ExtendWithoutImageExtensionsLeavesTotalPages) {
    fake::KernelScope k;
    // The sole extension is a table, which gets no directory entry. The file is then treated like
    // a single-image one: page 2 is clamped to 1, totalPages is left to the host and nothing is
    // allocated.
    k.addFile(kName, fits::join({withData(true, 8, 4, 3, true), fits::binTableExtension(4, Bytes(8, 1))}));
    const Outcome out = runInfo(k, kName, 2);
    ASSERT_EQ(out.status, kStatusOk);
    EXPECT_EQ(out.info.totalPages, kUnwritten);
    EXPECT_EQ(out.options.pageNumber, 1);
    EXPECT_EQ(k.count(fake::Kind::Alloc), 0u);
    expectHandleKeptAndNothingLeft(k, out.handle);
}

TEST(InfoPages, ExtendWithNoAxesBuildsNoDirectory) {
    fake::KernelScope k;
    // A valid image follows the empty primary, and page 2 would be that image. The primary's
    // refusal still ends the call before the walk, so the requested 2 is not clamped either.
    k.addFile(kName, fits::join({fits::emptyPrimary(), withData(false, 16, 5, 2)}));
    const Outcome out = runInfo(k, kName, 2);
    EXPECT_EQ(out.status, kStatusNoAxes);
    expectUntouched(out, 2);
    EXPECT_EQ(k.count(fake::Kind::Alloc), 0u);
    EXPECT_EQ(k.count(fake::Kind::Realloc), 0u);
    expectHandleKeptAndNothingLeft(k, out.handle);
}

// ---- The host's file and failing kernels -------------------------------------

TEST(InfoFile, PositionOnEntryDoesNotMatterAndFileStaysOpen) {
    fake::KernelScope k;
    k.addFile(kName, image(16, {4, 3}));
    const std::int32_t handle = k.openForHost(kName);
    // 1000 is inside the header and not on a card boundary, since 12 * 80 = 960. A filter that
    // read on from there without seeking to the start would find no signature.
    ASSERT_EQ(kernelSeek(handle, 1000, kSeekStart), 1000);
    InfoRecord info = unwrittenInfo();
    ReadOptions options{kPass1, kPass2, 1};
    InfoRequest request{handle, &info, &options};
    ASSERT_EQ(fltInfo(&request), kStatusOk);
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, 3);
    // Left where the scan stopped, not rewound.
    EXPECT_EQ(k.position(handle), 2880);
    expectHandleKeptAndNothingLeft(k, handle);
}

TEST(InfoFile, EveryFailedHeaderReadIsReadFailedWithRecordsUntouched) {
    const Bytes file = image(8, {100, 50});
    std::size_t reads = 0;
    {
        fake::KernelScope k;
        k.addFile(kName, file);
        ASSERT_EQ(runInfo(k, kName, 0).status, kStatusOk);
        // The clean run supplies the number of reads, so the loop below covers each of them. Six
        // also shows that the blank cards after END are skipped by position and not read.
        reads = k.count(fake::Kind::Read);
    }
    ASSERT_EQ(reads, 6u);  // SIMPLE, BITPIX, NAXIS, NAXIS1, NAXIS2, END
    // Reads are counted from 1, so n = 1 hits the signature card and n = 6 the END card. By then
    // all the sizes are known, and still nothing may reach the host's records.
    for (std::size_t n = 1; n <= reads; ++n) {
        fake::KernelScope k;
        k.addFile(kName, file);
        k.failRead(n, 40);
        const Outcome out = runInfo(k, kName, 0);
        EXPECT_EQ(out.status, kStatusReadFailed) << "read " << n;
        expectUntouched(out, 0);
        expectHandleKeptAndNothingLeft(k, out.handle);
    }
}

TEST(InfoFile, FailedDirectoryGrowthLeavesRecordsUntouched) {
    // The first image extension makes the directory with an allocation and the second one enlarges
    // it with a reallocation, so threePages reaches both. When the enlargement fails, the block
    // from the first step still has to be released, and the call must fail rather than report the
    // pages found so far.
    for (bool failFirst : {true, false}) {
        fake::KernelScope k;
        k.addFile(kName, threePages());
        if (failFirst) {
            k.failAlloc(1);
        } else {
            k.failRealloc(1);
        }
        const Outcome out = runInfo(k, kName, 3);
        EXPECT_EQ(out.status, kStatusNoMemory) << failFirst;
        expectUntouched(out, 3);
        expectHandleKeptAndNothingLeft(k, out.handle);
    }
}

}  // namespace
