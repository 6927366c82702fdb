// writeFitsHeader on its own, through the in-memory kernel: the six cards
// column by column, the blank fill taken from the absolute file position,
// and what stays in the file when a card or a fill write comes up short.
#include "Common/io/FitWriter.h"
#include "fake/FakeKernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fitsfilter::FitWriter;
using fitsfilter::writeFitsHeader;
using ::testing::Each;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCard = 80;
constexpr std::size_t kBlock = 2880;
const std::string kFile = "header.fits";

// Text padded with blanks to one 80-byte card.
std::string card(std::string_view text) {
    std::string out(text);
    out.resize(kCard, ' ');
    return out;
}

std::string textOf(const Bytes& bytes, std::size_t from, std::size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

struct Written {
    std::int32_t status = 0;
    Bytes file;
    std::vector<fake::Event> writes;  // the kernelWrite calls of the header writer
};

// Creates the file, positions it at start and runs the header writer on it.
Written writeHeader(fake::KernelScope& k, std::int32_t bitsPerPixel, std::int32_t width, std::int32_t height,
                    std::int64_t start = 0) {
    const std::int32_t handle = kernelOpen(kFile.c_str(), kOpenFlagsCreate, kOpenModeCreate);
    EXPECT_NE(handle, -1);
    EXPECT_EQ(kernelSeek(handle, start, kSeekStart), start);
    Written out;
    out.status = writeFitsHeader(FitWriter{handle, width, height, bitsPerPixel});
    out.writes = k.events(fake::Kind::Write);
    kernelClose(handle);
    out.file = k.file(kFile);
    EXPECT_THAT(k.problems(), IsEmpty());
    return out;
}

TEST(HeaderWriter, WritesSixCardsThenBlanksToOneBlock) {
    fake::KernelScope k;
    const Written w = writeHeader(k, 8, 640, 480);
    ASSERT_EQ(w.status, kStatusOk);

    std::string expected = card("SIMPLE  =                    T") + card("BITPIX  =                    8") +
                           card("NAXIS   =                    2") + card("NAXIS1  = 640") +
                           card("NAXIS2  = 480") + card("END");
    expected.resize(kBlock, ' ');
    EXPECT_EQ(textOf(w.file, 0, w.file.size()), expected);

    // One 80-byte write per card, in order from offset 0.
    ASSERT_GE(w.writes.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(w.writes[i].count, 80) << "card " << i + 1;
        EXPECT_EQ(w.writes[i].position, static_cast<std::int64_t>(80 * i)) << "card " << i + 1;
    }
}

TEST(HeaderWriter, BitpixValueEndsInColumn30) {
    struct Case {
        std::int32_t bitsPerPixel;
        std::string_view columns29And30;
    };
    // Only 8 and 16 are told apart; every other value is written as 32.
    for (const Case c : {Case{8, " 8"}, Case{16, "16"}, Case{32, "32"}, Case{24, "32"}}) {
        SCOPED_TRACE(c.bitsPerPixel);
        fake::KernelScope k;
        const Written w = writeHeader(k, c.bitsPerPixel, 3, 2);
        ASSERT_EQ(w.status, kStatusOk);
        ASSERT_EQ(w.file.size(), kBlock);
        const std::string bitpix = textOf(w.file, kCard, kCard);
        EXPECT_EQ(bitpix, card("BITPIX  =                   " + std::string(c.columns29And30)));
    }
}

TEST(HeaderWriter, AxisLengthsAreLeftJustifiedFromColumn11WithoutNul) {
    struct Case {
        std::int32_t value;
        std::string_view text;
    };
    for (const Case c : {Case{0, "0"}, Case{640, "640"}, Case{2147483647, "2147483647"}, Case{-5, "-5"},
                         Case{INT32_MIN, "-2147483648"}}) {
        SCOPED_TRACE(c.value);
        fake::KernelScope k;
        // The value goes in as width and as height, each against a
        // different neighbour so that the two cards are not confused.
        const Written asWidth = writeHeader(k, 16, c.value, 7);
        ASSERT_EQ(asWidth.status, kStatusOk);
        ASSERT_EQ(asWidth.file.size(), kBlock);
        EXPECT_EQ(textOf(asWidth.file, 3 * kCard, kCard), card("NAXIS1  = " + std::string(c.text)));
        EXPECT_EQ(textOf(asWidth.file, 4 * kCard, kCard), card("NAXIS2  = 7"));
        EXPECT_THAT(asWidth.file, Each(::testing::Ne(0))) << "a NUL byte in the header";

        const Written asHeight = writeHeader(k, 16, 7, c.value);
        ASSERT_EQ(asHeight.status, kStatusOk);
        EXPECT_EQ(textOf(asHeight.file, 3 * kCard, kCard), card("NAXIS1  = 7"));
        EXPECT_EQ(textOf(asHeight.file, 4 * kCard, kCard), card("NAXIS2  = " + std::string(c.text)));
        EXPECT_THAT(asHeight.file, Each(::testing::Ne(0))) << "a NUL byte in the header";
    }
}

TEST(HeaderWriter, FillIsTakenFromTheAbsolutePosition) {
    struct Case {
        std::int64_t start;
        std::size_t fileSize;
    };
    // 2400 + six cards ends exactly on a block: no fill byte at all.
    for (const Case c : {Case{0, kBlock}, Case{100, kBlock}, Case{2400, kBlock}, Case{2401, 2 * kBlock},
                         Case{kBlock, 2 * kBlock}}) {
        SCOPED_TRACE(c.start);
        fake::KernelScope k;
        const Written w = writeHeader(k, 8, 1, 1, c.start);
        ASSERT_EQ(w.status, kStatusOk);
        ASSERT_EQ(w.file.size(), c.fileSize);
        const auto start = static_cast<std::size_t>(c.start);
        EXPECT_EQ(textOf(w.file, start, kCard), card("SIMPLE  =                    T"));
        EXPECT_EQ(textOf(w.file, start + 5 * kCard, kCard), card("END"));
        const std::string fill = textOf(w.file, start + 6 * kCard, c.fileSize - start - 6 * kCard);
        EXPECT_EQ(fill, std::string(fill.size(), ' '));
        if (fill.empty()) {
            EXPECT_EQ(w.writes.size(), 6u) << "a fill write when the header ends on a block";
        }
    }
}

TEST(HeaderWriter, ShortCardWriteStopsAtOnceAndLeavesWhatWasWritten) {
    struct Case {
        std::size_t failingCard;
        std::int32_t keep;
    };
    for (const Case c : {Case{3, 0}, Case{3, 30}, Case{3, 79}, Case{1, 0}, Case{6, 3}}) {
        SCOPED_TRACE(::testing::Message() << "card " << c.failingCard << ", keep " << c.keep);
        fake::KernelScope k;
        k.failWrite(c.failingCard, c.keep);
        const Written w = writeHeader(k, 16, 640, 480);
        EXPECT_EQ(w.status, kStatusWriteFailed);
        // No card and no fill after the failed one.
        EXPECT_EQ(w.writes.size(), c.failingCard);
        const std::size_t whole = (c.failingCard - 1) * kCard;
        ASSERT_EQ(w.file.size(), whole + static_cast<std::size_t>(c.keep));
        const std::string cards = card("SIMPLE  =                    T") +
                                  card("BITPIX  =                   16") +
                                  card("NAXIS   =                    2") + card("NAXIS1  = 640") +
                                  card("NAXIS2  = 480") + card("END");
        EXPECT_EQ(textOf(w.file, 0, w.file.size()), cards.substr(0, w.file.size()));
    }
}

TEST(HeaderWriter, ShortFillWriteIsAFailedHeader) {
    // Files that stop taking bytes at the first, a middle and the last fill
    // byte: each leaves a header that is not whole.
    for (const std::int64_t limit : {480, 481, 1500, 2879}) {
        SCOPED_TRACE(limit);
        fake::KernelScope k;
        k.limitWrites(kFile, limit);
        const Written w = writeHeader(k, 8, 640, 480);
        EXPECT_EQ(w.status, kStatusWriteFailed);
        EXPECT_EQ(w.file.size(), static_cast<std::size_t>(limit));
        // It stops at the short write rather than writing on past it.
        ASSERT_FALSE(w.writes.empty());
        const fake::Event& last = w.writes.back();
        EXPECT_LT(last.result, last.count);
    }
    // The same with an injected short write on the first fill write.
    fake::KernelScope k;
    k.failWrite(7, 1);
    const Written w = writeHeader(k, 8, 640, 480);
    EXPECT_EQ(w.status, kStatusWriteFailed);
    EXPECT_EQ(w.file.size(), 6 * kCard + 1);
    EXPECT_EQ(w.writes.size(), 7u);
}

}  // namespace
