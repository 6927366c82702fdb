// fltSave through the in-memory kernel and a recording host: every exit
// with EndSave once and then the close, the depth bits, the row order, the
// callbacks' arguments, the stored sample encodings and the zero fill of
// the data unit.
#include "fake/FakeKernel.h"
#include "host/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/SameBytes.h"
#include "support/SaveHost.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// The unit both parts of the file are padded to. Expected sizes below are counted in it, so 2 *
// kBlock means one header block and one data block.
constexpr std::size_t kBlock = 2880;
// The two user values differ, so a save that swapped them between the callback arguments would
// fail the comparisons.
constexpr std::uintptr_t kUser1 = 0x1111'0001;
constexpr std::uintptr_t kUser2 = 0x2222'0002;
constexpr std::uint32_t kHostFlags = 0x3;  // host bits present before the call
const std::string kFile = "out.fits";

using Call = support::SaveCall;
using CallKind = support::SaveCallKind;

// A host that serves rows of a bitmap held in memory and records every
// callback, each stamped with the kernel calls made before it. One per
// save; tests set the knobs before calling save().
class Host : public support::SaveHost {
public:
    fake::KernelScope kernel;
    BitmapDescriptor bitmap{};
    SaveRequest request{};

    Host() {
        // Counts the kernel events recorded so far, which is what lets timeline() merge callbacks
        // with kernel calls. The lambda captures this, so a copied Host would still stamp from the
        // original object.
        stamp = [this] { return kernel.events().size(); };
    }

    // Sets the bitmap and rows: width x height samples at bitsPerPixel, row
    // r's bytes from byteOf(r, i).
    void image(std::int32_t bitsPerPixel, std::int32_t width, std::int32_t height,
               const std::function<std::uint8_t(std::int32_t, std::size_t)>& byteOf = defaultByte) {
        // The depth goes into both the bitmap and the request. Tests that need odd values
        // overwrite the request's depth or the bitmap's size after this call.
        bitmap.width = width;
        bitmap.height = height;
        bitmap.bitsPerPixel = bitsPerPixel;
        bitmap.orientation = kOrientationFileOrder;
        request.bitsPerPixel = bitsPerPixel;
        rows.clear();
        // Integer division: 24 bits give 3 bytes a pixel, 9 bits give 1 and 4 bits give 0, so a
        // 4-bit image has empty rows. A negative width or depth would turn into a huge size_t
        // here, which is why tests of such values set the fields directly.
        const std::size_t rowBytes =
            static_cast<std::size_t>(bitsPerPixel / 8) * static_cast<std::size_t>(width);
        for (std::int32_t r = 0; r < height; ++r) {
            Bytes row(rowBytes);
            for (std::size_t i = 0; i < rowBytes; ++i) row[i] = byteOf(r, i);
            rows.push_back(row);
        }
    }

    // Row 0 starts 1, 12, 23 and row 1 starts 38, 49, 60, all modulo 256. Since 37 is odd, two
    // rows share a first byte just when their numbers differ by a multiple of 256, so a wrong row
    // order shows up in the file.
    static std::uint8_t defaultByte(std::int32_t r, std::size_t i) {
        return static_cast<std::uint8_t>(r * 37 + static_cast<int>(i) * 11 + 1);
    }

    // Completes the request, runs fltSave and checks what must hold on each exit, whatever the
    // status. File name, bitmap pointer, flags and user values are overwritten here, so setting
    // them beforehand has no effect; depth, size, orientation and the host's knobs are kept.
    std::int32_t save() {
        request.fileName = kFile.c_str();
        request.bitmap = &bitmap;
        request.flags = kHostFlags;
        request.userData1 = kUser1;
        request.userData2 = kUser2;
        attach(request);
        // The size of the longest row, with a floor of 1: rows of 5 bytes give 5, while no rows or
        // empty rows give 1.
        bufferBytes = 1;
        for (const Bytes& row : rows) bufferBytes = std::max(bufferBytes, row.size());
        const std::int32_t status = fltSave(&request);
        // On every exit: the saver takes no memory and leaves nothing open.
        EXPECT_EQ(kernel.count(fake::Kind::Alloc) + kernel.count(fake::Kind::Realloc) +
                      kernel.count(fake::Kind::Free),
                  0u);
        EXPECT_THAT(kernel.problems(), IsEmpty());
        EXPECT_THAT(problems, IsEmpty());
        EXPECT_EQ(count(CallKind::End), 1u) << "EndSave exactly once";
        // EndSave may release the row buffer: nothing is written after it.
        for (const Call& end : callsOf(CallKind::End)) {
            // Sequence numbers start at 1 and the stamp is the number of events before the
            // callback. With a stamp of 7, events 1 to 7 came before EndSave and a write numbered
            // 8 fails the check.
            for (const fake::Event& write : kernel.events(fake::Kind::Write)) {
                EXPECT_LE(write.sequence, end.stamp) << "a write after EndSave";
            }
        }
        return status;
    }

    // Callbacks, opens and closes in the order they happened, e.g.
    // "begin", "open", "fetch 0", "end", "close".
    std::vector<std::string> timeline() const {
        // Merges two lists that are each already in time order: the recorded callbacks and the
        // kernel's events. Seeks and writes take part in the ordering but add no entry.
        std::vector<std::string> out;
        auto callAt = calls.begin();
        // Emits the pending callbacks whose stamp is at most the given event count. callAt moves
        // on across calls, so each callback is emitted once.
        auto flushCallsUpTo = [&](std::size_t ledger) {
            for (; callAt != calls.end() && callAt->stamp <= ledger; ++callAt) {
                switch (callAt->kind) {
                    case CallKind::Begin: out.push_back("begin"); break;
                    case CallKind::Fetch: out.push_back("fetch " + std::to_string(callAt->rowIndex)); break;
                    case CallKind::End: out.push_back("end"); break;
                }
            }
        };
        for (const fake::Event& e : kernel.events()) {
            // A callback stamped 2 ran after two events, so it belongs before event 3; hence the
            // limit of one less than the event's own number. BeginSave, stamped 0, comes out ahead
            // of event 1.
            flushCallsUpTo(e.sequence - 1);
            if (e.kind == fake::Kind::Open) out.push_back(e.result == -1 ? "open failed" : "open");
            if (e.kind == fake::Kind::Close) out.push_back("close");
        }
        // Callbacks after the last kernel event are still pending here. When BeginSave fails there
        // are no events at all, and this call alone yields "begin", "end".
        flushCallsUpTo(SIZE_MAX);
        return out;
    }

    Bytes file() const { return kernel.file(kFile); }
};

// ---- Independent expectations -------------------------------------------

std::string card(const std::string& text) {
    // Padding with spaces to 80 characters; resize would also cut a longer text, so callers must
    // keep theirs within 80.
    std::string out = text;
    out.resize(80, ' ');
    return out;
}

// Six cards of 80 characters make 480 bytes, and 2400 spaces complete the block. The header is
// filled with spaces, unlike the data, which is filled with zeros.
Bytes expectedHeader(std::int32_t bitsPerPixel, std::int32_t width, std::int32_t height) {
    // The leading space keeps a one-digit depth ending in the same column as 16 or 32. The NAXIS1
    // and NAXIS2 values need no such care, as they start right after the equals sign and its
    // space.
    const std::string bitpix = bitsPerPixel == 8 ? " 8" : std::to_string(bitsPerPixel);
    std::string text = card("SIMPLE  =                    T") +
                       card("BITPIX  =                   " + bitpix) +
                       card("NAXIS   =                    2") + card("NAXIS1  = " + std::to_string(width)) +
                       card("NAXIS2  = " + std::to_string(height)) + card("END");
    text.resize(kBlock, ' ');
    return {text.begin(), text.end()};
}

// A host row as the file stores it.
Bytes stored(std::int32_t bitsPerPixel, const Bytes& row) {
    Bytes out;
    if (bitsPerPixel == 8) return row;
    if (bitsPerPixel == 16) {
        for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
            // The host's sample is low byte first and unsigned; the file's is signed and high byte
            // first, lower by 32768. For bytes 34 12 the value is 0x1234 = 4660, minus 32768 is
            // -28108, whose 16 bits are 0x9234, stored as 92 34.
            const int value = (row[i] | row[i + 1] << 8) - 32768;
            const auto bits = static_cast<std::uint16_t>(value);
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
        }
        return out;
    }
    for (std::size_t i = 0; i + 3 < row.size(); i += 4) {
        // The weights add up to 100 and the sum is not divided back, so a pixel of three 255s
        // becomes 25500 = 0x0000639C. The fourth byte of the pixel takes no part. The loop below
        // writes the sum high byte first.
        const std::uint32_t g = 11u * row[i] + 59u * row[i + 1] + 30u * row[i + 2];
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(g >> shift));
    }
    return out;
}

// Header, then the host's rows in the given order as stored, then zeros to
// a whole block.
Bytes expectedFile(const Host& h, const std::vector<std::int32_t>& order) {
    // Depth, size and rows are read from the host, so this has to be called after image() and any
    // later changes. Each entry of order must be a valid index into the host's rows.
    Bytes out = expectedHeader(h.request.bitsPerPixel, h.bitmap.width, h.bitmap.height);
    for (const std::int32_t r : order) {
        const Bytes row = stored(h.request.bitsPerPixel, h.rows[static_cast<std::size_t>(r)]);
        out.insert(out.end(), row.begin(), row.end());
    }
    // Rounds up to a whole block: 2880 header bytes and 15 data bytes give (2895 + 2879) / 2880 =
    // 2 blocks, or 5760 bytes. A size that is already a multiple stays as it is, so a file without
    // data remains one block.
    out.resize((out.size() + kBlock - 1) / kBlock * kBlock, 0);
    return out;
}

using support::sameBytes;

std::vector<std::int32_t> upTo(std::int32_t n) {
    std::vector<std::int32_t> out;
    for (std::int32_t r = 0; r < n; ++r) out.push_back(r);
    return out;
}

// The minimum keeps the start iterator inside a file shorter than its header; such a file gives an
// empty result.
Bytes dataOf(const Bytes& file) {
    return {file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), kBlock)), file.end()};
}

// ---- Exits ----------------------------------------------------------------

TEST(Save, EveryExitEndsTheSaveOnceThenClosesTheFile) {
    struct Case {
        const char* name;
        // Runs after the default image is in place, so a case can replace the image, set a host
        // status or arm a kernel failure.
        std::function<void(Host&)> setup;
        std::int32_t status;
        std::vector<std::string> timeline;
        // A failed save leaves its partial file, and the size tells how far it got. 90 is one
        // 80-byte card and 10 bytes of the second; kBlock + 7 is the first 5-byte row and 2 bytes
        // of the next; kBlock + 16 is all 15 data bytes and one byte of fill.
        long long fileSize;  // -1: no file created
    };
    // An 8-bit bitmap of 5 x 3 unless a case changes it: 15 data bytes.
    const std::vector<Case> cases = {
        {"BeginSave 0", [](Host& h) { h.beginStatus = 0; }, 0, {"begin", "end"}, -1},
        {"BeginSave negative", [](Host& h) { h.beginStatus = -3; }, -3, {"begin", "end"}, -1},
        {"BeginSave 2 goes on",
         [](Host& h) { h.beginStatus = 2; },
         kStatusOk,
         {"begin", "open", "fetch 0", "fetch 1", "fetch 2", "end", "close"},
         2 * kBlock},
        {"depth 24", [](Host& h) { h.image(24, 5, 3); }, kStatusBadDepth, {"begin", "end"}, -1},
        {"depth 4", [](Host& h) { h.image(4, 5, 3); }, kStatusBadDepth, {"begin", "end"}, -1},
        {"depth 24 with a failing BeginSave",
         [](Host& h) {
             // Both faults at once: the expected status is BeginSave's -4, not the depth error, so
             // the depth may be refused only after BeginSave has succeeded.
             h.image(24, 5, 3);
             h.beginStatus = -4;
         },
         -4,
         {"begin", "end"},
         -1},
        {"open fails",
         [](Host& h) { h.kernel.failOpen(1); },
         kStatusCreateFailed,
         {"begin", "open failed", "end"},
         -1},
        {"header card write short",
         [](Host& h) { h.kernel.failWrite(2, 10); },
         kStatusWriteFailed,
         {"begin", "open", "end", "close"},
         90},
        {"header fill write short",
         [](Host& h) { h.kernel.limitWrites(kFile, 1000); },
         kStatusWriteFailed,
         {"begin", "open", "end", "close"},
         1000},
        {"FetchRows 0 at the first row",
         [](Host& h) { h.fetchStatus[0] = 0; },
         0,
         {"begin", "open", "fetch 0", "end", "close"},
         kBlock},
        {"FetchRows 2 at the third row",
         [](Host& h) { h.fetchStatus[2] = 2; },
         2,
         {"begin", "open", "fetch 0", "fetch 1", "fetch 2", "end", "close"},
         kBlock + 10},
        {"FetchRows negative",
         [](Host& h) { h.fetchStatus[1] = -1234; },
         -1234,
         {"begin", "open", "fetch 0", "fetch 1", "end", "close"},
         kBlock + 5},
        {"row write short",
         [](Host& h) { h.kernel.limitWrites(kFile, kBlock + 7); },
         kStatusWriteFailed,
         {"begin", "open", "fetch 0", "fetch 1", "end", "close"},
         kBlock + 7},
        {"data fill write short",
         [](Host& h) { h.kernel.limitWrites(kFile, kBlock + 16); },
         kStatusWriteFailed,
         {"begin", "open", "fetch 0", "fetch 1", "fetch 2", "end", "close"},
         kBlock + 16},
        {"all rows",
         [](Host&) {},
         kStatusOk,
         {"begin", "open", "fetch 0", "fetch 1", "fetch 2", "end", "close"},
         2 * kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, so that recorded callbacks, kernel events and armed failures
        // do not carry over.
        Host h;
        h.image(8, 5, 3);
        c.setup(h);
        EXPECT_EQ(h.save(), c.status);
        EXPECT_EQ(h.timeline(), c.timeline);
        if (c.fileSize < 0) {
            EXPECT_FALSE(h.kernel.hasFile(kFile));
        } else {
            EXPECT_EQ(h.file().size(), static_cast<std::size_t>(c.fileSize));
        }
    }
}

// Among these depths 16 has its own bit, 32, 24 and 9 share the other one, and 8 and below set
// none. The bit is expected even for depths that are then refused, because BeginSave runs before
// the refusal and must already see it.
TEST(Save, DepthBitIsSetBeforeBeginSaveAndNeverCleared) {
    struct Case {
        std::int32_t bitsPerPixel;
        std::uint32_t bit;
        std::int32_t status;
    };
    for (const Case c :
         {Case{8, 0, kStatusOk}, Case{16, kSaveFlagDepth16, kStatusOk},
          Case{32, kSaveFlagDepthOther, kStatusOk}, Case{24, kSaveFlagDepthOther, kStatusBadDepth},
          Case{9, kSaveFlagDepthOther, kStatusBadDepth}, Case{4, 0, kStatusBadDepth},
          Case{0, 0, kStatusBadDepth}, Case{-16, 0, kStatusBadDepth}}) {
        SCOPED_TRACE(c.bitsPerPixel);
        Host h;
        // image() would turn -16 bits into an enormous row size, so depths of zero or less are
        // built as 8-bit rows and then placed in the request alone.
        h.image(c.bitsPerPixel > 0 ? c.bitsPerPixel : 8, 2, 2);
        h.request.bitsPerPixel = c.bitsPerPixel;
        EXPECT_EQ(h.save(), c.status);
        EXPECT_EQ(h.request.flags, kHostFlags | c.bit);
        const std::vector<Call> begin = h.callsOf(CallKind::Begin);
        // Stops the test when the callback was not recorded exactly once, since begin[0] is read
        // next.
        ASSERT_EQ(begin.size(), 1u);
        EXPECT_EQ(begin[0].bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(begin[0].flags, kHostFlags | c.bit) << "the bit is set before BeginSave";
        EXPECT_EQ(h.kernel.hasFile(kFile), c.status == kStatusOk);
    }
    // A bit the host already set stays set, whatever the depth.
    Host h;
    h.image(8, 2, 2);
    h.beginAddsFlags = kSaveFlagDepth16 | kSaveFlagDepthOther;
    EXPECT_EQ(h.save(), kStatusOk);
    EXPECT_EQ(h.request.flags, kHostFlags | kSaveFlagDepth16 | kSaveFlagDepthOther);
}

TEST(Save, ImpossibleSizesAreRefusedAfterTheDepthCheckBeforeTheOpen) {
    struct Case {
        std::int32_t bitsPerPixel;
        std::int32_t width;
        std::int32_t height;
        std::int32_t status;
    };
    // The two widths are the first that overflow: 1073741824 samples of 2 bytes and 536870912 of 4
    // bytes both make 2^31 bytes, one more than INT32_MAX. The second has height 0, so the row
    // length is refused even when there is no row to write.
    for (const Case c :
         {Case{8, -1, 3, kStatusCreateFailed}, Case{8, 3, -1, kStatusCreateFailed},
          Case{16, -5, -5, kStatusCreateFailed}, Case{32, INT32_MIN, 1, kStatusCreateFailed},
          Case{8, 1, INT32_MIN, kStatusCreateFailed},
          // Rows longer than a signed 32-bit count.
          Case{16, 1073741824, 1, kStatusCreateFailed}, Case{32, 536870912, 0, kStatusCreateFailed},
          // The depth is checked first.
          Case{24, -1, 3, kStatusBadDepth}}) {
        SCOPED_TRACE(::testing::Message() << c.bitsPerPixel << " bits, " << c.width << " x " << c.height);
        Host h;
        // Built empty, with the size set directly on the bitmap afterwards, so the host does not
        // try to allocate rows of a negative or gigabyte length.
        h.image(8, 0, 0);
        h.request.bitsPerPixel = c.bitsPerPixel;
        h.bitmap.width = c.width;
        h.bitmap.height = c.height;
        EXPECT_EQ(h.save(), c.status);
        // BeginSave has already run when the size is refused, so EndSave is still owed although no
        // file was opened.
        EXPECT_THAT(h.timeline(), ElementsAre("begin", "end"));
        EXPECT_EQ(h.kernel.count(fake::Kind::Open), 0u);
        EXPECT_FALSE(h.kernel.hasFile(kFile));
    }
    // The longest rows that fit are written (no rows here, so no buffer).
    struct Fits {
        std::int32_t bitsPerPixel;
        std::int32_t width;
    };
    // One sample less than the refused widths: 1073741823 * 2 = 2147483646 and 536870911 * 4 =
    // 2147483644. At 8 bits the width itself may reach INT32_MAX.
    for (const Fits c : {Fits{16, 1073741823}, Fits{32, 536870911}, Fits{8, INT32_MAX}}) {
        SCOPED_TRACE(c.bitsPerPixel);
        Host h;
        h.image(c.bitsPerPixel, 0, 0);
        h.bitmap.width = c.width;
        EXPECT_EQ(h.save(), kStatusOk);
        EXPECT_TRUE(sameBytes(h.file(), expectedHeader(c.bitsPerPixel, c.width, 0)));
    }
}

// ---- Rows -------------------------------------------------------------------

TEST(Save, RowOrderFollowsTheOrientation) {
    struct Case {
        std::int32_t orientation;
        std::int32_t height;
        std::vector<std::int32_t> rows;
    };
    // The file-order value gives ascending rows; the others tried here, 0, 1, -4 and 5, all give
    // descending ones, so the orientation is not read as a sign or an on/off flag. With one row
    // both directions must fetch row 0.
    for (const Case& c : std::vector<Case>{{kOrientationFileOrder, 3, {0, 1, 2}},
                                           {0, 3, {2, 1, 0}},
                                           {1, 3, {2, 1, 0}},
                                           {-4, 3, {2, 1, 0}},
                                           {5, 4, {3, 2, 1, 0}},
                                           {kOrientationFileOrder, 1, {0}},
                                           {0, 1, {0}}}) {
        SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << ", height " << c.height);
        Host h;
        h.image(8, 3, c.height);
        h.bitmap.orientation = c.orientation;
        EXPECT_EQ(h.save(), kStatusOk);
        EXPECT_EQ(h.fetchedRows(), c.rows);
        // Rows go to the file in the order fetched.
        EXPECT_TRUE(sameBytes(h.file(), expectedFile(h, c.rows)));
    }
}

TEST(Save, NoRowsGiveTheHeaderAloneAndEmptyRowsAreStillFetched) {
    // Both directions matter with no rows: a descending loop starts at height - 1, here -1, and
    // must not fetch it.
    for (const std::int32_t orientation : {std::int32_t{kOrientationFileOrder}, 0}) {
        SCOPED_TRACE(orientation);
        Host h;
        h.image(16, 7, 0);
        h.bitmap.orientation = orientation;
        EXPECT_EQ(h.save(), kStatusOk);
        EXPECT_THAT(h.timeline(), ElementsAre("begin", "open", "end", "close"));
        EXPECT_TRUE(sameBytes(h.file(), expectedHeader(16, 7, 0)));
    }
    // With a width of 0 the rows hold no bytes, yet the host is still asked for each of them in
    // turn.
    for (const std::int32_t bitsPerPixel : {8, 16, 32}) {
        SCOPED_TRACE(bitsPerPixel);
        Host h;
        h.image(bitsPerPixel, 0, 3);
        EXPECT_EQ(h.save(), kStatusOk);
        EXPECT_THAT(h.fetchedRows(), ElementsAre(0, 1, 2));
        // No data bytes, so no data fill either.
        EXPECT_TRUE(sameBytes(h.file(), expectedHeader(bitsPerPixel, 0, 3)));
    }
}

// Checks the state after a write fails part-way through the rows: the earlier rows stay whole, the
// sixth row is not fetched, and no fill is added after the partial row.
TEST(Save, ShortWriteOfTheFifthRowLeavesHeaderFourRowsAndThePart) {
    for (const std::int32_t keep : {0, 3, 13}) {
        SCOPED_TRACE(keep);
        Host h;
        h.image(16, 7, 6);  // 14 bytes a row
        // The values of keep stop the row before its first byte, inside a sample, and one byte
        // short of its 14. With 3 the limit is 2880 + 56 + 3 = 2939 bytes.
        h.kernel.limitWrites(kFile, static_cast<std::int64_t>(kBlock) + 4 * 14 + keep);
        EXPECT_EQ(h.save(), kStatusWriteFailed);
        EXPECT_THAT(h.fetchedRows(), ElementsAre(0, 1, 2, 3, 4));
        // The prediction covers five full rows plus fill, 5760 bytes, and is then cut at the
        // limit, which removes the fill and the rest of the fifth row.
        Bytes expected = expectedFile(h, {0, 1, 2, 3, 4});
        expected.resize(kBlock + 4 * 14 + static_cast<std::size_t>(keep));
        EXPECT_TRUE(sameBytes(h.file(), expected));
        EXPECT_THAT(h.timeline(), ElementsAre("begin", "open", "fetch 0", "fetch 1", "fetch 2", "fetch 3",
                                              "fetch 4", "end", "close"));
    }
    // The same through an injected short count on the fifth row's write,
    // found by counting the writes of a whole save.
    std::size_t fifthRowWrite = 0;
    {
        // The probe must have the same depth and size as the save below, since its write count is
        // reused there.
        Host probe;
        probe.image(16, 7, 6);
        ASSERT_EQ(probe.save(), kStatusOk);
        const std::vector<fake::Event> writes = probe.kernel.events(fake::Kind::Write);
        const auto firstRow = std::find_if(writes.begin(), writes.end(), [](const fake::Event& e) {
            return e.position == static_cast<std::int64_t>(kBlock);
        });
        // The header's writes all start before kBlock, so the first write at that position is row
        // 0. Writes are numbered from 1 for failWrite, so with 7 header writes row 0 has index 7
        // and number 8, and the fifth row has number 12 = 7 + 5. This relies on one write per row.
        ASSERT_NE(firstRow, writes.end());
        fifthRowWrite = static_cast<std::size_t>(firstRow - writes.begin()) + 5;
    }

    Host h;
    h.image(16, 7, 6);
    h.kernel.failWrite(fifthRowWrite, 5);
    EXPECT_EQ(h.save(), kStatusWriteFailed);
    EXPECT_THAT(h.fetchedRows(), ElementsAre(0, 1, 2, 3, 4));
    EXPECT_EQ(h.file().size(), kBlock + 4 * 14 + 5);
}

// ---- Callback contract ------------------------------------------------------

TEST(Save, CallbacksGetTheirArgumentsAsTheContractSays) {
    Host h;
    h.image(16, 2, 3);
    h.bitmap.orientation = 0;
    EXPECT_EQ(h.save(), kStatusOk);
    // BeginSave, three FetchRows and EndSave; front() and back() below depend on this count.
    ASSERT_EQ(h.calls.size(), 5u);

    const Call& begin = h.calls.front();
    EXPECT_EQ(begin.kind, CallKind::Begin);
    EXPECT_EQ(begin.bitmap, &h.bitmap);
    EXPECT_EQ(begin.bitsPerPixel, 16);
    EXPECT_EQ(begin.rowCount, 1);
    EXPECT_EQ(begin.user1, kUser1);
    EXPECT_EQ(begin.user2, kUser2);
    // The callback gets the address of the request's own flags, not of a copy, so what the host
    // changes there is seen by the saver and the caller.
    EXPECT_EQ(begin.flagsAddress, &h.request.flags);
    // The working values start out empty.
    EXPECT_EQ(begin.context, 0u);
    EXPECT_EQ(begin.extra, 0u);
    EXPECT_EQ(begin.rowBuffer, nullptr);
    ASSERT_NE(begin.contextAddress, nullptr);
    ASSERT_NE(begin.extraAddress, nullptr);
    ASSERT_NE(begin.rowBufferAddress, nullptr);

    // FetchRows receives the context, the extra value and the buffer that the host stored through
    // the addresses given to BeginSave, here compared with the host's own record of them.
    for (const Call& fetch : h.callsOf(CallKind::Fetch)) {
        SCOPED_TRACE(fetch.rowIndex);
        EXPECT_EQ(fetch.bitmap, &h.bitmap);
        EXPECT_EQ(fetch.context, h.contextValue);
        EXPECT_EQ(fetch.extra, h.extraValue);
        EXPECT_EQ(fetch.rowBuffer, h.givenBuffer);
        EXPECT_EQ(fetch.rowCount, 1);
        EXPECT_EQ(fetch.flags, kHostFlags | kSaveFlagDepth16);
        EXPECT_EQ(fetch.user1, kUser1);
        EXPECT_EQ(fetch.user2, kUser2);
    }

    const Call& end = h.calls.back();
    EXPECT_EQ(end.kind, CallKind::End);
    EXPECT_EQ(end.bitmap, &h.bitmap);
    // EndSave is handed the same three addresses as BeginSave, so the host can release and reset
    // what it stored there.
    EXPECT_EQ(end.contextAddress, begin.contextAddress);
    EXPECT_EQ(end.extraAddress, begin.extraAddress);
    EXPECT_EQ(end.rowBufferAddress, begin.rowBufferAddress);
    EXPECT_EQ(end.flagsAddress, &h.request.flags);
    EXPECT_EQ(end.context, h.contextValue);
    EXPECT_EQ(end.extra, h.extraValue);
    EXPECT_EQ(end.rowBuffer, h.givenBuffer);

    // The file is created to write, positioned at its start, and written
    // from the host's buffer.
    const std::vector<fake::Event> opens = h.kernel.events(fake::Kind::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].flags, 0x102);
    EXPECT_EQ(opens[0].mode, 0x80);
    const std::vector<fake::Event>& all = h.kernel.events();
    // Guards the index below: the second kernel call of the save has to be the seek to the start,
    // ahead of any write.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[1].kind, fake::Kind::Seek);
    EXPECT_EQ(all[1].offset, 0);
    EXPECT_EQ(all[1].origin, kSeekStart);
}

// A BeginSave that fails may already have stored its context and buffer. EndSave must still
// receive them, or the host could not release them.
TEST(Save, EndSaveSeesWhatAFailedBeginSaveLeft) {
    Host h;
    h.image(8, 2, 2);
    h.beginStatus = -2;
    h.contextValue = 0x51;
    h.extraValue = 0x52;
    EXPECT_EQ(h.save(), -2);
    ASSERT_EQ(h.calls.size(), 2u);
    const Call& begin = h.calls[0];
    const Call& end = h.calls[1];
    EXPECT_EQ(end.contextAddress, begin.contextAddress);
    EXPECT_EQ(end.context, 0x51u);
    EXPECT_EQ(end.extra, 0x52u);
    EXPECT_EQ(end.rowBuffer, h.givenBuffer);
    EXPECT_EQ(end.flagsAddress, &h.request.flags);
}

// The saver has to read the flags from the request anew for each row; a copy taken before the loop
// would miss a change made between rows.
TEST(Save, EachFetchRowsGetsTheFlagsAsTheyStandInTheRequest) {
    Host h;
    h.image(32, 1, 3);
    h.beginAddsFlags = 0x20;
    h.onCall = [&h](const Call& call, std::size_t number) {
        // Changes the request from inside the first fetch. That call was already passed the old
        // flags, so 0x40 first appears at the second fetch and stays for the third.
        if (call.kind == CallKind::Fetch && number == 0) h.request.flags |= 0x40;
    };
    EXPECT_EQ(h.save(), kStatusOk);
    const std::vector<Call> fetches = h.callsOf(CallKind::Fetch);
    ASSERT_EQ(fetches.size(), 3u);
    const std::uint32_t afterBegin = kHostFlags | kSaveFlagDepthOther | 0x20;
    EXPECT_EQ(fetches[0].flags, afterBegin);
    EXPECT_EQ(fetches[1].flags, afterBegin | 0x40);
    EXPECT_EQ(fetches[2].flags, afterBegin | 0x40);
}

// ---- Stored samples and the data fill ------------------------------------------

TEST(Save, SamplesAreStoredInTheFileEncoding) {
    struct Case {
        std::int32_t bitsPerPixel;
        Bytes row;     // as the host delivers it
        Bytes inFile;  // as the file must hold it
    };
    // The expected bytes are written out by hand rather than taken from stored(), so a mistake in
    // that helper cannot hide here. At 16 bits 0 becomes -32768, or 80 00, and 0xFFFF becomes
    // 32767, or 7F FF. At 32 bits the single-channel pixels give the bare weights 11, 30 and 59.
    const std::vector<Case> cases = {
        {8, {0x00, 0x7F, 0x80, 0xFF}, {0x00, 0x7F, 0x80, 0xFF}},
        // 0, 0x8000, 0xFFFF, 0x1234, low byte first.
        {16,
         {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x34, 0x12},
         {0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x92, 0x34}},
        // (255, 255, 255, x), (1, 0, 0), (0, 0, 1), (0, 1, 0); b3 is ignored.
        {32,
         {255, 255, 255, 0x5A, 1, 0, 0, 0xFF, 0, 0, 1, 0, 0, 1, 0, 7},
         {0, 0, 0x63, 0x9C, 0, 0, 0, 0x0B, 0, 0, 0, 0x1E, 0, 0, 0, 0x3B}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitsPerPixel);
        Host h;
        // Samples per row: 8 bytes at 16 bits make 4, and so do 16 bytes at 32 bits.
        const auto width = static_cast<std::int32_t>(c.row.size()) / (c.bitsPerPixel / 8);
        // Both rows carry the same bytes, so the second must come out like the first; a conversion
        // that left something behind from row 0 would show.
        h.image(c.bitsPerPixel, width, 2, [&c](std::int32_t, std::size_t i) { return c.row[i]; });
        EXPECT_EQ(h.save(), kStatusOk);
        const Bytes data = dataOf(h.file());
        ASSERT_EQ(data.size(), kBlock);
        EXPECT_THAT(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.inFile.size())),
                    ElementsAreArray(c.inFile));
        EXPECT_THAT(Bytes(data.begin() + static_cast<std::ptrdiff_t>(c.inFile.size()),
                          data.begin() + static_cast<std::ptrdiff_t>(2 * c.inFile.size())),
                    ElementsAreArray(c.inFile));
    }
}

// Covers sizes just past a block, well short of one and exactly on one. For 1441 samples of 2
// bytes in 2 rows the data is 5764 bytes, 4 more than two blocks, so it takes three and the file
// has four with its header.
TEST(Save, DataIsFilledWithZerosToAWholeBlock) {
    struct Case {
        std::int32_t bitsPerPixel;
        std::int32_t width;
        std::int32_t height;
        std::size_t fileSize;
    };
    for (const Case c : {Case{8, 5, 3, 2 * kBlock}, Case{8, 2881, 1, 3 * kBlock},
                         Case{16, 1441, 2, 4 * kBlock}, Case{32, 7, 200, 3 * kBlock},
                         // Already whole blocks: no fill.
                         Case{8, 2880, 1, 2 * kBlock}, Case{16, 1440, 2, 3 * kBlock},
                         Case{32, 1, 720, 2 * kBlock}, Case{16, 360, 24, 7 * kBlock}}) {
        SCOPED_TRACE(::testing::Message() << c.bitsPerPixel << " bits, " << c.width << " x " << c.height);
        Host h;
        // No zero byte in the rows, so a zero after them is fill.
        h.image(c.bitsPerPixel, c.width, c.height, [](std::int32_t r, std::size_t i) {
            return static_cast<std::uint8_t>(1 + (r * 7 + i) % 200);
        });
        EXPECT_EQ(h.save(), kStatusOk);
        const Bytes file = h.file();
        EXPECT_EQ(file.size(), c.fileSize);
        EXPECT_TRUE(sameBytes(file, expectedFile(h, upTo(c.height))));
        const std::size_t dataBytes = static_cast<std::size_t>(c.bitsPerPixel / 8) * c.width * c.height;
        // Counts the writes that start in the data part, rows and fill alike, by their position in
        // the file.
        std::size_t dataWrites = 0;
        for (const fake::Event& e : h.kernel.events(fake::Kind::Write)) {
            if (e.position >= static_cast<std::int64_t>(kBlock)) ++dataWrites;
        }
        // With aligned data the count must equal the number of rows, one write each. The file size
        // alone would not reveal an extra fill write of zero bytes.
        if (dataBytes % kBlock == 0) {
            EXPECT_EQ(dataWrites, static_cast<std::size_t>(c.height)) << "a fill write after aligned data";
        }
    }
}

}  // namespace
