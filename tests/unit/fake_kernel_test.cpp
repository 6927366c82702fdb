// The in-memory kernel is what every other unit test trusts to see leaks,
// bad releases and injected failures, so its own detectors are tested here.
#include "fake/FakeKernel.h"
#include "support/FitsBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The FakeKernel tests create a KernelScope, script files, limits or failures on it, then call the
// kernel functions directly. Those functions take no scope argument and reach the scope of the
// calling thread, so one must be alive first. Failures are scripted before the calls they count.
// Results are then read back from the scope's ledger of events, releases, live blocks and errors.
// The last test instead checks, byte by byte, the FITS files that the builder makes.
const char16_t kTag[] = u"Common\\Fit";

// Copies by the view's length, so zero bytes inside the text survive.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FakeKernel, LedgerReportsLeakWithItsLineAndTagAndReleaseOrder) {
    fake::KernelScope k;
    // The ledger records count times size: 4 * 10 gives the 40 bytes expected below, and 3 * 1
    // gives 3.
    void* first = kernelAlloc(4, 10, 101, kTag);
    void* second = kernelAlloc(1, 7, 102, u"Common\\io");
    void* third = kernelAlloc(3, 1, 103, kTag);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    // New blocks carry a pattern, not zeros.
    EXPECT_EQ(static_cast<unsigned char*>(first)[0], 0xA5);

    // Freeing the third block before the first makes release order differ from allocation order,
    // and leaves only block 2 live.
    kernelFree(third, 201, kTag);
    kernelFree(first, 202, kTag);

    auto live = k.liveBlocks();
    ASSERT_THAT(live, SizeIs(1));
    EXPECT_EQ(live[0].id, 2u);
    EXPECT_EQ(live[0].bytes, 7u);
    EXPECT_EQ(live[0].line, 102);
    EXPECT_EQ(live[0].tag, u"Common\\io");
    // Leaks are worked out when problems() is called, not when the scope ends, so the same query
    // turns empty once the block is freed.
    ASSERT_THAT(k.problems(), SizeIs(1));
    EXPECT_THAT(k.problems()[0], HasSubstr("leaked block #2"));

    // Release order names blocks by allocation number and size.
    const auto& released = k.releases();
    ASSERT_THAT(released, SizeIs(2));
    EXPECT_EQ(released[0].block, 3u);
    EXPECT_EQ(released[0].bytes, 3u);
    EXPECT_EQ(released[1].block, 1u);
    EXPECT_EQ(released[1].bytes, 40u);
    EXPECT_EQ(released[1].allocLine, 101);
    EXPECT_EQ(released[1].freeLine, 202);
    // The number here is the size, not the block id; the 40 shows it, since 3 is both for the
    // third block.
    EXPECT_THAT(k.releaseSummary(), ElementsAre("free 3 Common\\Fit", "free 40 Common\\Fit"));

    // Allocated under one tag and freed under another: the ledger does not count that as a
    // problem.
    kernelFree(second, 203, u"Common\\Fit");
    EXPECT_THAT(k.problems(), IsEmpty());
    EXPECT_EQ(k.count(fake::Kind::Alloc), 3u);
    EXPECT_EQ(k.count(fake::Kind::Free), 3u);
}

TEST(FakeKernel, DoubleFreeUnknownPointerAndBadHandlesAreErrors) {
    fake::KernelScope k;
    k.addFile("a.fits", "abc");
    void* block = kernelAlloc(1, 16, 1, kTag);
    kernelFree(block, 2, kTag);
    kernelFree(block, 3, kTag);
    int local = 0;
    // A stack address never came from kernelAlloc, so it must be reported as unknown, not as a
    // double free.
    kernelFree(&local, 4, kTag);

    int32_t handle = kernelOpen("a.fits", kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(kernelClose(handle), 0);
    char buffer[4];
    EXPECT_EQ(kernelRead(handle, buffer, 1), -1);
    kernelClose(handle);
    kernelClose(999);
    int32_t host = k.openForHost("a.fits");
    kernelClose(host);

    // Errors keep call order: second free, stack address, read after close, second close, handle
    // 999, host's handle.
    auto errors = k.errors();
    ASSERT_THAT(errors, SizeIs(6));
    EXPECT_THAT(errors[0], HasSubstr("double free of block #1"));
    EXPECT_THAT(errors[1], HasSubstr("unknown pointer"));
    EXPECT_THAT(errors[2], HasSubstr("kernelRead: closed handle"));
    EXPECT_THAT(errors[3], HasSubstr("kernelClose: closed handle"));
    EXPECT_THAT(errors[4], HasSubstr("unknown handle 999"));
    EXPECT_THAT(errors[5], HasSubstr("host's handle"));
    // The rejected close left the host's handle open and usable.
    EXPECT_TRUE(k.isOpen(host));
    EXPECT_EQ(kernelRead(host, buffer, 3), 3);
}

TEST(FakeKernel, FailsTheNthAllocationAndReallocationOnly) {
    fake::KernelScope k;
    // Ordinals start at 1 and each failure fires once, so b fails while c succeeds, and the second
    // kernelRealloc works.
    k.failAlloc(2);
    k.failRealloc(1);
    void* a = kernelAlloc(1, 8, 1, kTag);
    void* b = kernelAlloc(1, 8, 2, kTag);
    void* c = kernelAlloc(1, 8, 3, kTag);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);

    std::memcpy(a, "12345678", 8);
    // A failed reallocation leaves the old block alone, so the result must not overwrite the only
    // pointer to it.
    EXPECT_EQ(kernelRealloc(a, 64, 4, kTag), nullptr);
    EXPECT_EQ(std::memcmp(a, "12345678", 8), 0);  // still valid, still live
    void* grown = kernelRealloc(a, 64, 5, kTag);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "12345678", 8), 0);
    // Growing from 8 to 64 bytes keeps bytes 0 to 7 and fills from byte 8 with the new-block
    // pattern.
    EXPECT_EQ(static_cast<unsigned char*>(grown)[8], 0xA5);

    auto live = k.liveBlocks();
    ASSERT_THAT(live, SizeIs(2));
    EXPECT_EQ(live[0].id, 1u);  // the reallocated block keeps its identity
    EXPECT_EQ(live[0].bytes, 64u);
    kernelFree(grown, 6, kTag);
    kernelFree(c, 7, kTag);
    EXPECT_THAT(k.problems(), IsEmpty());
    // A failed call is still recorded, so event indexes match call order: allocs[1] is the call
    // that returned null to b.
    auto allocs = k.events(fake::Kind::Alloc);
    EXPECT_FALSE(allocs[0].injected);
    EXPECT_TRUE(allocs[1].injected);
}

TEST(FakeKernel, SweepLearnsTheCountThenFailsEachCallInTurn) {
    // The pattern a fault-injection sweep uses: a clean run counts the
    // calls, then each run fails one of them.
    auto run = [] {
        // Both exits must release whatever was obtained, or the sweep below would see a leak. The
        // result is true only if both allocations succeeded.
        void* a = kernelAlloc(1, 4, 1, kTag);
        if (a == nullptr) return false;
        void* b = kernelAlloc(1, 4, 2, kTag);
        if (b != nullptr) kernelFree(b, 3, kTag);
        kernelFree(a, 4, kTag);
        return b != nullptr;
    };
    std::size_t allocs = 0;
    {
        fake::KernelScope k;
        EXPECT_TRUE(run());
        allocs = k.count(fake::Kind::Alloc);
    }
    // Without this check a count of zero would let the loop pass without testing anything.
    ASSERT_EQ(allocs, 2u);
    for (std::size_t n = 1; n <= allocs; ++n) {
        fake::KernelScope k;
        k.failAlloc(n);
        EXPECT_FALSE(run());
        EXPECT_THAT(k.problems(), IsEmpty()) << "failing allocation " << n;
    }
    fake::KernelScope k;
    // Takes the number of calls to let through, not an ordinal: 1 here hits the same call as
    // failAlloc(2).
    k.failAfter(fake::Kind::Alloc, 1);
    EXPECT_FALSE(run());
    EXPECT_EQ(k.events(fake::Kind::Alloc)[1].injected, true);
}

TEST(FakeKernel, ShortReadsAtByteKAndAtTheNthRead) {
    fake::KernelScope k;
    k.addFile("a.fits", "0123456789");
    // Caps the readable bytes at offset 6: the reads of 4 return 4, then 2, then 0.
    k.limitReads("a.fits", 6);
    int32_t h = kernelOpen("a.fits", kOpenFlagsRead, kOpenModeRead);
    char buffer[8] = {};
    EXPECT_EQ(kernelRead(h, buffer, 4), 4);
    EXPECT_EQ(kernelRead(h, buffer, 4), 2);  // crosses byte 6
    EXPECT_EQ(std::string(buffer, 2), "45");
    EXPECT_EQ(kernelRead(h, buffer, 4), 0);
    EXPECT_EQ(kernelSeek(h, 0, kSeekEnd), 10);  // the size is unaffected
    kernelClose(h);
}

TEST(FakeKernel, NthReadOfTheHostHandleIsShortAndTheHandleStaysOpen) {
    fake::KernelScope k;
    k.addFile("a.fits", "0123456789");
    int32_t host = k.openForHost("a.fits");
    // The second read keeps 1 byte. It starts at offset 3 and moves to 4, so the next read still
    // finds 3 bytes.
    k.failReadOfHandle(host, 2, 1);
    char buffer[4];
    EXPECT_EQ(kernelRead(host, buffer, 3), 3);
    EXPECT_EQ(kernelRead(host, buffer, 3), 1);
    EXPECT_EQ(buffer[0], '3');
    EXPECT_EQ(kernelRead(host, buffer, 3), 3);
    EXPECT_TRUE(k.isOpen(host));
    EXPECT_THAT(k.openHandles(), IsEmpty());  // the host's handle is not the filter's to close
    EXPECT_THAT(k.problems(), IsEmpty());
}

TEST(FakeKernel, CreateTruncatesAndSeeksFollowTheContract) {
    fake::KernelScope k;
    k.addFile("out.fits", std::string(5000, 'x'));
    int32_t h = kernelOpen("out.fits", kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(k.file("out.fits").empty());
    EXPECT_EQ(kernelWrite(h, "ab", 2), 2);
    // Seeking alone does not grow the file. The write at offset 5 does, making it 6 bytes with
    // zeros at 2 to 4.
    EXPECT_EQ(kernelSeek(h, 5, kSeekStart), 5);       // past the end
    EXPECT_EQ(kernelWrite(h, "c", 1), 1);             // extends with a zero gap
    // 6 - 100 is negative, so the current position comes back, and no error is logged.
    EXPECT_EQ(kernelSeek(h, -100, kSeekCurrent), 6);  // negative target: stays
    EXPECT_EQ(kernelSeek(h, 0, kSeekEnd), 6);
    char buffer[1];
    EXPECT_EQ(kernelRead(h, buffer, 1), -1);  // a create handle only writes
    kernelClose(h);
    // The explicit length is needed because the literal would otherwise end at its first zero
    // byte.
    EXPECT_EQ(k.file("out.fits"), bytesOf(std::string_view("ab\0\0\0c", 6)));
    ASSERT_THAT(k.errors(), SizeIs(1));
    EXPECT_THAT(k.errors()[0], HasSubstr("opened to write"));

    // Flags and modes other than the two pairs fail, and reading needs the file.
    EXPECT_EQ(kernelOpen("out.fits", kOpenFlagsRead, kOpenModeCreate), -1);
    EXPECT_EQ(kernelOpen("out.fits", 0x2, kOpenModeRead), -1);
    EXPECT_EQ(kernelOpen("missing.fits", kOpenFlagsRead, kOpenModeRead), -1);
    // The rejected opens did not truncate the file.
    EXPECT_EQ(k.file("out.fits").size(), 6u);
}

TEST(FakeKernel, ShortWritesAndChosenSeekResults) {
    fake::KernelScope k;
    k.limitWrites("out.fits", 3);
    EXPECT_FALSE(k.hasFile("out.fits"));  // a limit creates nothing
    k.failWrite(3);
    k.failSeek(1, 12345);
    int32_t h = kernelOpen("out.fits", kOpenFlagsCreate, kOpenModeCreate);
    EXPECT_EQ(kernelWrite(h, "ab", 2), 2);
    EXPECT_EQ(kernelWrite(h, "cd", 2), 1);  // crosses byte 3
    EXPECT_EQ(kernelSeek(h, 0, kSeekStart), 12345);
    EXPECT_EQ(k.position(h), 3);  // an injected seek does not move
    EXPECT_EQ(kernelSeek(h, 0, kSeekStart), 0);
    // Two bytes at offset 0 fit under the limit of 3, so this 0 comes from failWrite and not from
    // limitWrites.
    EXPECT_EQ(kernelWrite(h, "xy", 2), 0);  // the third write fails outright
    kernelClose(h);
    EXPECT_EQ(k.file("out.fits"), bytesOf("abc"));
    // Injected failures are not counted as problems.
    EXPECT_THAT(k.problems(), IsEmpty());
}

TEST(FakeKernel, PrepareRecordsTheDescriptorAsItWasAndOpenFailsOnRequest) {
    fake::KernelScope k;
    BitmapDescriptor bitmap{4, 3, 8, kOrientationFileOrder, kColorOrderGrey8};
    kernelPrepare8BitBitmap(&bitmap);
    // Changed after the call to prove that the event holds its own copy of the descriptor.
    bitmap.orientation = 0;
    auto prepares = k.events(fake::Kind::Prepare);
    ASSERT_THAT(prepares, SizeIs(1));
    EXPECT_EQ(prepares[0].bitmap.orientation, kOrientationFileOrder);
    EXPECT_EQ(prepares[0].bitmap.colorOrder, kColorOrderGrey8);

    k.addFile("a.fits", "x");
    k.failOpen(1);
    EXPECT_EQ(kernelOpen("a.fits", kOpenFlagsRead, kOpenModeRead), -1);
    int32_t h = kernelOpen("a.fits", kOpenFlagsRead, kOpenModeRead);
    EXPECT_GE(h, 0);
    // Only one handle is reported, because the injected failure opened nothing.
    EXPECT_THAT(k.problems(), ElementsAre(HasSubstr("left open")));
    kernelClose(h);
    EXPECT_TRUE(k.releases().back().isClose);
}

TEST(FakeKernel, EachThreadHasItsOwnKernel) {
    fake::KernelScope k;
    k.addFile("a.fits", "main");
    void* mine = kernelAlloc(1, 1, 1, kTag);
    std::thread other([] {
        fake::KernelScope inner;
        EXPECT_FALSE(inner.hasFile("a.fits"));
        void* theirs = kernelAlloc(1, 2, 2, kTag);
        EXPECT_THAT(inner.liveBlocks(), SizeIs(1));
        kernelFree(theirs, 3, kTag);
        EXPECT_THAT(inner.problems(), IsEmpty());
    });
    // Joining first means the other scope has come and gone before this thread's ledger is
    // checked.
    other.join();
    ASSERT_THAT(k.liveBlocks(), SizeIs(1));
    // The sizes differ, 1 here and 2 in the thread, so a mix-up between ledgers would show.
    EXPECT_EQ(k.liveBlocks()[0].bytes, 1u);
    kernelFree(mine, 4, kTag);
    EXPECT_THAT(k.problems(), IsEmpty());
}

TEST(FitsBuilder, CardsFollowFixedFormatAndHdusFillWholeBlocks) {
    auto hdu = fits::simpleImage(16, 3, 1, {1, -2, 300});
    ASSERT_EQ(hdu.size(), 2 * fits::kBlockBytes);
    // 480 bytes are six cards of 80, the sixth being END at offset 400.
    std::string header(hdu.begin(), hdu.begin() + 480);
    EXPECT_EQ(header.substr(0, 80), "SIMPLE  =                    T" + std::string(50, ' '));
    EXPECT_EQ(header.substr(80, 30), "BITPIX  =                   16");
    EXPECT_EQ(header.substr(400, 80), "END" + std::string(77, ' '));
    EXPECT_EQ(hdu[fits::kBlockBytes - 1], ' ');
    // Pixels are big-endian two's complement: -2 is FF FE, and 300 is 01 2C (256 + 44). The last
    // zero is the start of the fill.
    const std::uint8_t expected[] = {0x00, 0x01, 0xFF, 0xFE, 0x01, 0x2C, 0x00};
    EXPECT_EQ(std::memcmp(hdu.data() + fits::kBlockBytes, expected, sizeof expected), 0);

    auto ext = fits::Builder().card("XTENSION", "'IMAGE   '", "image").bytes();
    EXPECT_EQ(std::string(ext.begin(), ext.end()), "XTENSION= 'IMAGE   ' / image" + std::string(52, ' '));
    // Eight data bytes still take a whole block after the header block.
    EXPECT_EQ(fits::binTableExtension(4, std::vector<std::uint8_t>(8, 1)).size(), 2 * fits::kBlockBytes);
    auto cube = fits::imageHdu(true, 8, {2, 2, 3}, std::vector<std::int64_t>(12, 7));
    EXPECT_EQ(std::string(cube.begin() + 400, cube.begin() + 430), "NAXIS3  =                    3");
    // 2 * 2 * 3 is 12 one-byte pixels, so index 11 is the last pixel and index 12 is fill.
    EXPECT_EQ(cube[fits::kBlockBytes + 11], 7);
    EXPECT_EQ(cube[fits::kBlockBytes + 12], 0);
}

}  // namespace
