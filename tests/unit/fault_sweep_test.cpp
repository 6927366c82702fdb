// Fault sweep: every allocation, reallocation, read and write that one call
// of an entry point makes is failed in turn. A clean run first counts the
// calls (and records where each read falls); then each of them fails alone,
// and the call must return the status its contract gives for that failure,
// deliver no row it should not, release every block and close every file
// it opened, in order, and leave the host's file open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/filter.h"
#include "support/FitsBuilder.h"
#include "support/SaveHost.h"
#include "tests/fake/FakeKernel.h"

namespace {

using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

const char* const kFile = "sweep.fits";

// ---- Reading ---------------------------------------------------------------

struct ReadCase {
    const char* name;
    Bytes file;
    std::int32_t page;
    std::int32_t bitmapDepth;  // also the page's depth
    std::int32_t headerEnd;    // reads before this offset are primary header cards
    bool extensions;           // the directory is built
};

// Test names and CTest's names carry the case's name, never its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::int64_t> ramp(std::size_t n, std::int64_t start, std::int64_t step) {
    std::vector<std::int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + std::int64_t(i) * step;
    return v;
}

// A primary image, a BINTABLE and three IMAGE extensions: one allocation and
// two reallocations grow the directory.
Bytes multiExtension() {
    return fits::join({fits::simpleImage(8, 2, 2, {1, 2, 3, 4}, true),
                       fits::imageExtension(16, 3, 2, {-5, 0, 9, 300, 2, 1}),
                       fits::binTableExtension(4, {1, 2, 3, 4, 5, 6, 7, 8}),
                       fits::imageExtension(8, 4, 3, ramp(12, 3, 7)),
                       fits::imageExtension(32, 2, 3, {-70000, 5, 0, 1, 2, 80000})});
}

std::vector<ReadCase> readCases() {
    const Bytes multi = multiExtension();
    return {
        {"gray8", fits::simpleImage(8, 5, 4, ramp(20, 0, 11)), 1, 8, 2880, false},
        {"gray16", fits::simpleImage(16, 4, 3, ramp(12, -300, 97)), 1, 16, 2880, false},
        {"gray32", fits::simpleImage(32, 3, 3, ramp(9, -100000, 31337)), 1, 32, 2880, false},
        {"cube8", fits::imageHdu(true, 8, {3, 2, 3}, ramp(18, 1, 5)), 1, 8, 2880, false},
        {"multi-primary", multi, 1, 8, 2880, true},
        {"multi-image16", multi, 2, 16, 2880, true},
        {"multi-image8", multi, 3, 8, 2880, true},
        {"multi-image32", multi, 4, 32, 2880, true},
    };
}

struct Row {
    std::int32_t index;
    Bytes bytes;
    bool operator==(const Row&) const = default;
};

struct RowLength {
    std::int32_t bytes;
    std::vector<Row> rows;
};

std::int32_t collect(uintptr_t context, BitmapDescriptor*, std::uint8_t* rowData, std::uint32_t,
                     std::int32_t rowIndex, std::int32_t, uintptr_t) {
    auto& sink = *reinterpret_cast<RowLength*>(context);
    sink.rows.push_back({rowIndex, Bytes(rowData, rowData + sink.bytes)});
    return kStatusOk;
}

struct LoadRun {
    std::int32_t status;
    std::vector<Row> rows;
    std::int32_t pageNumber;
};

// Page geometry from a clean fltInfo, so the sink knows a row's length.
InfoRecord describe(const ReadCase& c) {
    fake::KernelScope k;
    k.addFile(kFile, c.file);
    InfoRecord info{};
    ReadOptions options{0, 0, c.page};
    InfoRequest request{k.openForHost(kFile), &info, &options};
    EXPECT_EQ(fltInfo(&request), kStatusOk);
    return info;
}

// Rows are kept only when the page is known to be the one info describes: a
// fault inside the header scan can change which page is loaded.
LoadRun load(const ReadCase& c, const InfoRecord& info, bool pageKnown = true) {
    BitmapDescriptor bitmap{info.width, info.height, c.bitmapDepth, 0, 0};
    ReadOptions options{0, 0, c.page};
    RowLength sink{pageKnown ? c.bitmapDepth / 8 * info.width : 0, {}};
    LoadRequest request{kFile, &bitmap, collect, 0, reinterpret_cast<uintptr_t>(&sink), &options};
    const std::int32_t status = fltLoad(&request);
    return {status, std::move(sink.rows), options.pageNumber};
}

// Releases come in reverse order of acquisition: the entry points' blocks
// (the page buffer, then the row buffer), then the directory, all under the
// entry points' tag, and last the file the call opened, if any.
void expectReleasedInOrder(const fake::KernelScope& k, bool closesFile) {
    const auto& releases = k.releases();
    std::uint64_t previous = UINT64_MAX;
    bool directorySeen = false;
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const fake::Release& r = releases[i];
        if (r.isClose) {
            EXPECT_EQ(i + 1, releases.size()) << "a release after the close";
            continue;
        }
        EXPECT_LT(r.block, previous) << "blocks not released in reverse order";
        EXPECT_EQ(r.freeTag, u"Common\\Fit");
        if (r.allocTag == u"Common\\io")
            directorySeen = true;
        else
            EXPECT_FALSE(directorySeen) << "a buffer released after the directory";
        previous = r.block;
    }
    const bool closed = !releases.empty() && releases.back().isClose;
    EXPECT_EQ(closed, closesFile);
    EXPECT_THAT(k.problems(), IsEmpty());
}

class LoadSweep : public ::testing::TestWithParam<ReadCase> {
protected:
    void SetUp() override {
        const ReadCase& c = GetParam();
        info_ = describe(c);
        fake::KernelScope k;
        k.addFile(kFile, c.file);
        clean_ = load(c, info_);
        ASSERT_EQ(clean_.status, kStatusOk);
        ASSERT_EQ(clean_.rows.size(), std::size_t(info_.height));
        allocs_ = k.count(fake::Kind::Alloc);
        reallocs_ = k.count(fake::Kind::Realloc);
        for (const fake::Event& e : k.events(fake::Kind::Read)) readPositions_.push_back(e.position);
        // Reads in the page's data come last, one per row.
        ASSERT_GE(readPositions_.size(), std::size_t(info_.height));
        scanReads_ = readPositions_.size() - std::size_t(info_.height);
    }

    InfoRecord info_{};
    LoadRun clean_{};
    std::size_t allocs_ = 0;
    std::size_t reallocs_ = 0;
    std::size_t scanReads_ = 0;
    std::vector<std::int64_t> readPositions_;
};

TEST_P(LoadSweep, EveryFailedAllocationIsNoMemoryBeforeAnyRow) {
    const ReadCase& c = GetParam();
    // The directory (multi-extension files), the row buffer, the page buffer.
    EXPECT_EQ(allocs_, (c.bitmapDepth == 8 ? 1u : 2u) + (c.extensions ? 1u : 0u));
    for (std::size_t n = 1; n <= allocs_; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        fake::KernelScope k;
        k.addFile(kFile, c.file);
        k.failAlloc(n);
        const LoadRun r = load(c, info_);
        EXPECT_EQ(r.status, kStatusNoMemory);
        EXPECT_THAT(r.rows, IsEmpty());
        expectReleasedInOrder(k, true);
    }
}

TEST_P(LoadSweep, EveryFailedReallocationIsNoMemoryBeforeAnyRow) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(reallocs_, c.extensions ? 2u : 0u);
    for (std::size_t n = 1; n <= reallocs_; ++n) {
        SCOPED_TRACE("reallocation " + std::to_string(n));
        fake::KernelScope k;
        k.addFile(kFile, c.file);
        k.failRealloc(n);
        const LoadRun r = load(c, info_);
        // A directory that cannot grow fails the file rather than showing
        // fewer pages than it has.
        EXPECT_EQ(r.status, kStatusNoMemory);
        EXPECT_THAT(r.rows, IsEmpty());
        expectReleasedInOrder(k, true);
    }
}

TEST_P(LoadSweep, EveryFailedReadHasTheStatusOfWhereItFalls) {
    const ReadCase& c = GetParam();
    for (std::size_t n = 1; n <= readPositions_.size(); ++n) {
        for (const std::int32_t keep : {0, 40}) {
            SCOPED_TRACE("read " + std::to_string(n) + " at offset " + std::to_string(readPositions_[n - 1]) +
                         ", keeping " + std::to_string(keep) + " bytes");
            fake::KernelScope k;
            k.addFile(kFile, c.file);
            k.failRead(n, keep);
            const LoadRun r = load(c, info_, n > scanReads_ || c.page == 1);
            expectReleasedInOrder(k, true);
            if (n > scanReads_) {
                // A pixel row: 8-bit pages keep the complete rows before it,
                // 16- and 32-bit pages deliver nothing.
                EXPECT_EQ(r.status, kStatusReadFailed);
                const std::size_t before = c.bitmapDepth == 8 ? n - scanReads_ - 1 : 0;
                EXPECT_EQ(r.rows, std::vector<Row>(clean_.rows.begin(), clean_.rows.begin() + long(before)));
            } else if (readPositions_[n - 1] < c.headerEnd) {
                // A primary header card: the file cannot be read.
                EXPECT_EQ(r.status, kStatusReadFailed);
                EXPECT_THAT(r.rows, IsEmpty());
            } else {
                // An extension header card costs that extension only: the
                // scan succeeds without it and some page is loaded whole.
                EXPECT_EQ(r.status, kStatusOk);
                if (c.page == 1) {
                    EXPECT_EQ(r.rows, clean_.rows);
                }
            }
        }
    }
}

TEST_P(LoadSweep, FailedOpenIsOpenFailedWithNothingToRelease) {
    const ReadCase& c = GetParam();
    fake::KernelScope k;
    k.addFile(kFile, c.file);
    k.failOpen(1);
    const LoadRun r = load(c, info_);
    EXPECT_EQ(r.status, kStatusOpenFailed);
    EXPECT_THAT(r.rows, IsEmpty());
    EXPECT_EQ(k.count(fake::Kind::Alloc), 0u);
    EXPECT_THAT(k.releases(), IsEmpty());
    EXPECT_THAT(k.problems(), IsEmpty());
}

// fltInfo over the same table: it allocates only the directory and never
// closes the host's file.
TEST_P(LoadSweep, InfoFailuresReleaseTheDirectoryAndKeepTheHostFile) {
    const ReadCase& c = GetParam();
    struct Counts {
        std::size_t allocs, reallocs, reads;
        std::vector<std::int64_t> readPositions;
    } clean{};
    {
        fake::KernelScope k;
        k.addFile(kFile, c.file);
        InfoRecord info{};
        ReadOptions options{0, 0, c.page};
        InfoRequest request{k.openForHost(kFile), &info, &options};
        ASSERT_EQ(fltInfo(&request), kStatusOk);
        clean = {k.count(fake::Kind::Alloc), k.count(fake::Kind::Realloc), k.count(fake::Kind::Read), {}};
        for (const fake::Event& e : k.events(fake::Kind::Read)) clean.readPositions.push_back(e.position);
    }
    ASSERT_EQ(clean.reads, scanReads_);

    enum class What { Alloc, Realloc, Read };
    auto run = [&](What what, std::size_t n) {
        fake::KernelScope k;
        k.addFile(kFile, c.file);
        const std::int32_t handle = k.openForHost(kFile);
        if (what == What::Alloc) k.failAlloc(n);
        if (what == What::Realloc) k.failRealloc(n);
        if (what == What::Read) k.failRead(n);
        InfoRecord info{};
        info.totalPages = -1;
        ReadOptions options{0, 0, c.page};
        InfoRequest request{handle, &info, &options};
        const std::int32_t status = fltInfo(&request);
        EXPECT_TRUE(k.isOpen(handle));
        expectReleasedInOrder(k, false);
        if (status != kStatusOk) {
            EXPECT_EQ(info.formatCode, 0) << "InfoRecord written on failure";
            EXPECT_EQ(options.pageNumber, c.page) << "page clamped on failure";
        }
        return status;
    };
    for (std::size_t n = 1; n <= clean.allocs; ++n) EXPECT_EQ(run(What::Alloc, n), kStatusNoMemory) << n;
    for (std::size_t n = 1; n <= clean.reallocs; ++n) EXPECT_EQ(run(What::Realloc, n), kStatusNoMemory) << n;
    for (std::size_t n = 1; n <= clean.reads; ++n) {
        const bool primary = clean.readPositions[n - 1] < c.headerEnd;
        EXPECT_EQ(run(What::Read, n), primary ? kStatusReadFailed : kStatusOk) << "read " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadSweep, ::testing::ValuesIn(readCases()), [](const auto& param) {
    std::string name = param.param.name;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

// ---- Writing ---------------------------------------------------------------

// What a save did, as its host and the kernel saw it.
struct SaveRun {
    std::int32_t status = 0;
    std::vector<std::int32_t> fetched;  // row indexes, in the order asked
    std::size_t ends = 0;
    std::size_t closesAtEnd = 0;  // closes made before EndSave
    std::size_t openAtEnd = 0;    // handles open during EndSave
    std::size_t writes = 0;
    std::size_t headerWrites = 0;  // writes before the first data byte
    Bytes file;
};

struct SaveCase {
    std::int32_t depth;
    std::int32_t orientation;
};

std::string saveCaseName(const SaveCase& c) {
    return std::to_string(c.depth) + "bit" +
           (c.orientation == kOrientationFileOrder ? "_file_order" : "_bottom_up");
}

void PrintTo(const SaveCase& c, std::ostream* out) { *out << saveCaseName(c); }

constexpr std::int32_t kWidth = 5;
constexpr std::int32_t kHeight = 3;

// Saves a kWidth x kHeight bitmap whose row r holds r * 16 + i, after
// setup has had its say on the kernel and the host.
template <typename Setup>
SaveRun save(const SaveCase& c, Setup setup) {
    fake::KernelScope k;
    support::SaveHost host;
    const std::int32_t rowBytes = c.depth / 8 * kWidth;
    host.bufferBytes = std::size_t(rowBytes);
    host.fill = [rowBytes](std::int32_t rowIndex, std::uint8_t* rowBuffer) {
        for (std::int32_t i = 0; i < rowBytes; ++i) rowBuffer[i] = std::uint8_t(rowIndex * 16 + i);
        return kStatusOk;
    };
    SaveRun run;
    host.onCall = [&](const support::SaveCall& call, std::size_t) {
        if (call.kind != support::SaveCallKind::End) return;
        run.closesAtEnd = k.count(fake::Kind::Close);
        run.openAtEnd = k.openHandles().size();
    };
    setup(k, host);
    BitmapDescriptor bitmap{kWidth, kHeight, c.depth, c.orientation, 0};
    SaveRequest request{kFile, &bitmap, c.depth, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr};
    host.attach(request);
    run.status = fltSave(&request);
    run.fetched = host.fetchedRows();
    run.ends = host.count(support::SaveCallKind::End);
    run.file = k.file(kFile);
    run.writes = k.count(fake::Kind::Write);
    for (const fake::Event& e : k.events(fake::Kind::Write)) {
        if (e.position >= 2880) break;
        ++run.headerWrites;
    }
    // EndSave exactly once, with the file still open, and the close after it.
    EXPECT_EQ(run.ends, 1u);
    EXPECT_EQ(run.closesAtEnd, 0u);
    EXPECT_LE(run.openAtEnd, 1u);
    EXPECT_EQ(k.count(fake::Kind::Close), run.openAtEnd);
    EXPECT_THAT(k.problems(), IsEmpty());
    EXPECT_THAT(host.problems, IsEmpty());
    EXPECT_EQ(k.count(fake::Kind::Alloc), 0u);
    return run;
}

class SaveSweep : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveSweep, EveryFailedWriteIsWriteFailedAndKeepsWhatWasWritten) {
    const SaveCase& c = GetParam();
    const std::int32_t rowBytes = c.depth / 8 * kWidth;
    // The clean run counts the writes and finds where the rows begin.
    const SaveRun clean = save(c, [](fake::KernelScope&, support::SaveHost&) {});
    ASSERT_EQ(clean.status, kStatusOk);
    const std::size_t writes = clean.writes;
    const std::size_t headerWrites = clean.headerWrites;
    ASSERT_GE(writes, headerWrites + kHeight);
    for (std::size_t n = 1; n <= writes; ++n) {
        for (const std::int32_t keep : {0, 3}) {
            SCOPED_TRACE("write " + std::to_string(n) + ", keeping " + std::to_string(keep) + " bytes");
            const SaveRun r =
                save(c, [&](fake::KernelScope& k, support::SaveHost&) { k.failWrite(n, keep); });
            EXPECT_EQ(r.status, kStatusWriteFailed);
            if (n <= headerWrites) {
                EXPECT_THAT(r.fetched, IsEmpty());
                EXPECT_LT(r.file.size(), 2880u);
            } else if (n <= headerWrites + kHeight) {
                // Row j failed: the header, the rows before it and the part
                // of row j the kernel wrote are in the file, in fetch order.
                const std::size_t j = n - headerWrites - 1;
                EXPECT_EQ(r.fetched.size(), j + 1);
                EXPECT_EQ(r.file.size(), 2880 + j * std::size_t(rowBytes) + std::size_t(keep));
                EXPECT_TRUE(std::equal(r.file.begin(), r.file.end(), clean.file.begin()));
            } else {
                // The data unit's fill after the last row.
                EXPECT_EQ(r.fetched.size(), std::size_t(kHeight));
            }
        }
    }
}

TEST_P(SaveSweep, EveryFailedFetchEndsTheSaveWithItsStatus) {
    const SaveCase& c = GetParam();
    for (std::int32_t j = 0; j < kHeight; ++j) {
        SCOPED_TRACE("fetch " + std::to_string(j));
        const SaveRun r =
            save(c, [&](fake::KernelScope&, support::SaveHost& h) { h.fetchStatus[std::size_t(j)] = -3; });
        EXPECT_EQ(r.status, -3);
        EXPECT_EQ(r.fetched.size(), std::size_t(j) + 1);
        const std::int32_t firstRow = c.orientation == kOrientationFileOrder ? 0 : kHeight - 1;
        EXPECT_EQ(r.fetched.front(), firstRow);
        EXPECT_EQ(r.file.size(), 2880 + std::size_t(j) * std::size_t(c.depth / 8 * kWidth));
    }
}

TEST_P(SaveSweep, FailedCreateEndsTheSaveWithoutAFile) {
    const SaveCase& c = GetParam();
    const SaveRun r = save(c, [](fake::KernelScope& k, support::SaveHost&) { k.failOpen(1); });
    EXPECT_EQ(r.status, kStatusCreateFailed);
    EXPECT_THAT(r.fetched, IsEmpty());
    EXPECT_EQ(r.openAtEnd, 0u);
}

INSTANTIATE_TEST_SUITE_P(Depths, SaveSweep,
                         ::testing::Values(SaveCase{8, kOrientationFileOrder},
                                           SaveCase{16, kOrientationFileOrder},
                                           SaveCase{32, kOrientationFileOrder}, SaveCase{8, 0},
                                           SaveCase{32, 1}),
                         [](const auto& param) { return saveCaseName(param.param); });

}  // namespace
