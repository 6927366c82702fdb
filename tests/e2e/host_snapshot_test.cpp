// Tests of the host's input side, linked with the host's own sources and
// the real module: the sealed snapshot the filter reads, the memory budget,
// and what the host delivers when the file under it changes between
// fltInfo and fltLoad.
#ifdef FITSFILTER_HOST_SOURCES

#include "e2e/tool/ToolRunner.h"
#include "support/FitsBuilder.h"
#include "fitshost/base/Budget.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/module/EntryPoints.hpp"
#include "fitshost/pictures/Image.hpp"
#include "fitshost/module/Module.hpp"
#include "fitshost/input/HeldFile.hpp"
#include "fitshost/input/Snapshot.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using fitshost::BudgetContention;
using fitshost::Image;
using fitshost::MemoryBudget;
using fitshost::Snapshot;
using fitshost::ToolError;
using tooltest::readBytes;
using tooltest::TempDir;
using tooltest::writeBytes;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kPlenty = std::uint64_t{1} << 30;

// The message of the ToolError `run` throws, or "" when it throws none.
std::string refusal(const std::function<void()>& run) {
    try {
        run();
    } catch (const ToolError& e) {
        return e.what();
    }
    return {};
}

// An 8-bit page whose every row is `width` samples of its row number.
Bytes rowsOfTheirIndex(std::int32_t width, std::int32_t height) {
    std::vector<std::int64_t> values;
    for (std::int32_t y = 0; y < height; ++y)
        values.insert(values.end(), static_cast<std::size_t>(width), y % 251);
    return fits::simpleImage(8, width, height, values);
}

TEST(Snapshot, KeepsTheBytesItWasMadeFromAndCannotBeChanged) {
    TempDir dir;
    const std::string path = dir / "in.fits";
    const Bytes original = rowsOfTheirIndex(10, 4);
    writeBytes(path, original);
    MemoryBudget budget(kPlenty);
    Snapshot snapshot = Snapshot::ofFile(path, budget);
    EXPECT_EQ(snapshot.name(), path);
    EXPECT_EQ(snapshot.size(), original.size());
    EXPECT_EQ(budget.inUse(), original.size());

    // The user's file changes; the snapshot does not.
    writeBytes(path, rowsOfTheirIndex(3, 2));
    const auto view = snapshot.bytes();
    EXPECT_EQ(Bytes(view.begin(), view.end()), original);
    EXPECT_EQ(readBytes(snapshot.kernelPath()), original);

    // Neither through its own descriptor nor through its path can anyone
    // write, grow or shrink it.
    const int writer = ::open(snapshot.kernelPath().c_str(), O_WRONLY);
    if (writer >= 0) {
        EXPECT_EQ(::write(writer, "x", 1), -1);
        ::close(writer);
    }
    EXPECT_NE(::ftruncate(snapshot.fd(), 1), 0);
    EXPECT_NE(::ftruncate(snapshot.fd(), static_cast<off_t>(original.size()) * 2), 0);
    EXPECT_EQ(::pwrite(snapshot.fd(), "x", 1, 0), -1);
    EXPECT_THROW(snapshot.append("x", 1), std::logic_error);

    // Moving keeps the charge; destruction gives it back.
    Snapshot moved = std::move(snapshot);
    EXPECT_EQ(moved.size(), original.size());
    EXPECT_EQ(budget.inUse(), original.size());
    { Snapshot gone = std::move(moved); }
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(Snapshot, RefusesWhatIsNotARegularFileOrDoesNotFitAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.fits").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.fits");
    {
        // Sparse: takes no space, and must not be copied to be refused.
        std::FILE* f = std::fopen((dir / "huge.fits").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), off_t{3} << 30), 0);
        std::fclose(f);
    }
    writeBytes(dir / "small.fits", rowsOfTheirIndex(100, 100));
    struct Case {
        std::string path;
        std::uint64_t budget;
        std::string words;
    };
    const std::vector<Case> cases = {
        {dir / "missing.fits", kPlenty, "does not exist (status -10)"},
        {dir / "fifo.fits", kPlenty, "FIFO"},
        {dir / "folder.fits", kPlenty, "directory"},
        {"/dev/null", kPlenty, "character device"},
        {dir / "huge.fits", kPlenty, "over the 2 GiB limit of the format's file offsets"},
        {dir / "small.fits", 4096, "over the memory budget of 4.0 KB (--memory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        MemoryBudget budget(c.budget);
        const auto started = std::chrono::steady_clock::now();
        const std::string message = refusal([&] { (void)Snapshot::ofFile(c.path, budget); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(message.rfind(c.path + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.words), std::string::npos) << message;
        EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
        EXPECT_EQ(budget.inUse(), 0u);
    }
}

TEST(Snapshot, AHeldFileIsNotCopiedAndShowsTheFileAsItIs) {
    TempDir dir;
    const std::string path = dir / "in.fits";
    writeBytes(path, rowsOfTheirIndex(10, 4));
    MemoryBudget budget(16);
    const fitshost::HeldFile held(path, budget);
    EXPECT_EQ(budget.inUse(), 0u);
    // The same file, even once renamed away and replaced.
    const Bytes replaced = rowsOfTheirIndex(3, 2);
    std::filesystem::rename(path, dir / "moved.fits");
    writeBytes(path, replaced);
    EXPECT_EQ(readBytes(held.kernelPath()), rowsOfTheirIndex(10, 4));
    ASSERT_EQ(::mkfifo((dir / "fifo.fits").c_str(), 0600), 0);
    EXPECT_NE(refusal([&] { (void)fitshost::HeldFile(dir / "fifo.fits", budget); }).find("FIFO"),
              std::string::npos);
}

TEST(Snapshot, AppendedDataIsBoundByTheBudget) {
    MemoryBudget budget(100);
    Snapshot snapshot("made.fits", budget);
    snapshot.append("0123456789", 10);
    EXPECT_EQ(budget.inUse(), 10u);
    const std::vector<char> tooMuch(91, 'x');
    const std::string message = refusal([&] { snapshot.append(tooMuch.data(), tooMuch.size()); });
    EXPECT_NE(message.find("made.fits: needs 91 bytes"), std::string::npos) << message;
    EXPECT_EQ(snapshot.size(), 10u);
    snapshot.seal();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(snapshot.bytes().data()), 10), "0123456789");
}

TEST(Snapshot, DataBeyondTheOffsetLimitIsRefusedAsMoreThanTheLimit) {
    // Refused before a byte is read: the data lies in memory no one may
    // read, and its end is unknown, as a pipe's is.
    const std::size_t length = std::size_t{3} << 30;
    void* unreadable = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    MemoryBudget budget(kPlenty);
    Snapshot snapshot("standard input", budget);
    const std::string message = refusal([&] { snapshot.append(unreadable, length); });
    ::munmap(unreadable, length);
    EXPECT_NE(
        message.find("standard input: cannot open the file: it is more than 2147483647 bytes, the 2 GiB "
                     "limit of the format's file offsets"),
        std::string::npos)
        << message;
    EXPECT_EQ(snapshot.size(), 0u);
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(Image, EveryRefusalNamesWhatThePictureIsOf) {
    // Room for any reservation: the checks of the size are what is tested.
    MemoryBudget budget(std::numeric_limits<std::uint64_t>::max());
    struct Case {
        int32_t width;
        int32_t height;
        std::string words;
    };
    for (const Case& c : std::vector<Case>{
             {65535, 65535, "the image is too large (65535 x 65535)"},
             {0, 7, "the image has no pixels (0 x 7)"},
         }) {
        SCOPED_TRACE(c.words);
        Image image;
        const std::string message =
            refusal([&] { image.allocate(c.width, c.height, 1, 8, budget, "in.png"); });
        EXPECT_EQ(message, "in.png: " + c.words);
        const std::string unbudgeted = refusal([&] { image.allocate(c.width, c.height, 1, 8, "in.png"); });
        EXPECT_EQ(unbudgeted, "in.png: " + c.words);
    }
}

// The module with its fltInfo wrapped: after the real call, `afterInfo`
// runs, before the host goes on to fltLoad.
std::function<void()> g_afterInfo;
FltInfoFn g_realInfo = nullptr;

int32_t infoThenChange(InfoRequest* request) {
    const int32_t status = g_realInfo(request);
    if (g_afterInfo) g_afterInfo();
    return status;
}

TEST(SnapshotLoad, TheFileReplacedBetweenInfoAndLoadDoesNotReachTheBitmap) {
    TempDir dir;
    struct Case {
        const char* what;
        std::int32_t firstWidth, firstHeight, secondWidth, secondHeight;
    };
    const Case cases[] = {
        {"replaced by a narrower file", 2000, 30, 16, 30},
        {"replaced by a wider, taller file", 16, 30, 2000, 60},
        {"replaced by a shorter file", 300, 40, 300, 3},
    };
    fitshost::Module module(FITSFILTER_MODULE_PATH);
    g_realInfo = module.info;
    module.info = infoThenChange;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "t.fits";
        const std::string other = dir / "other.fits";
        writeBytes(path, rowsOfTheirIndex(c.firstWidth, c.firstHeight));
        writeBytes(other, rowsOfTheirIndex(c.secondWidth, c.secondHeight));
        MemoryBudget budget(kPlenty);
        const Snapshot input = Snapshot::ofFile(path, budget);
        bool changed = false;
        g_afterInfo = [&] {
            std::filesystem::rename(other, path);
            changed = true;
        };
        std::int32_t page = 0;
        const fitshost::Image image = fitshost::loadPicture(module, input, 1, page);
        g_afterInfo = nullptr;
        ASSERT_TRUE(changed);
        // The picture is the first file's, whole: rows are delivered bottom
        // row last, so picture row y holds file row height - 1 - y.
        ASSERT_EQ(image.width, c.firstWidth);
        ASSERT_EQ(image.height, c.firstHeight);
        for (std::int32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* row = image.row(y);
            const auto expected = static_cast<std::uint8_t>((c.firstHeight - 1 - y) % 251);
            for (std::int32_t x = 0; x < image.width; ++x) ASSERT_EQ(row[x], expected) << x << "," << y;
        }
    }
    module.info = g_realInfo;
}

// A filter that writes a much wider bitmap back into the descriptor before
// it delivers rows: the host must still measure rows by its own bitmap.
int32_t widenThenDeliver(LoadRequest* request) {
    BitmapDescriptor* bitmap = request->bitmap;
    const std::int32_t width = bitmap->width;
    bitmap->width = 1 << 24;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width), 7);
    for (std::int32_t y = 0; y < bitmap->height; ++y) {
        const int32_t s = request->rowSink(request->sinkContext, bitmap, row.data(), kRowFlagsBase, y, 1,
                                           request->userData);
        if (s != kStatusOk) return s;
    }
    return kStatusOk;
}

TEST(SnapshotLoad, RowsAreMeasuredByTheBitmapTheHostGave) {
    TempDir dir;
    writeBytes(dir / "in.fits", rowsOfTheirIndex(12, 5));
    MemoryBudget budget(kPlenty);
    const Snapshot input = Snapshot::ofFile(dir / "in.fits", budget);
    fitshost::Module module(FITSFILTER_MODULE_PATH);
    const FltLoadFn real = module.load;
    module.load = widenThenDeliver;
    std::vector<std::size_t> seen;
    const auto result = fitshost::loadRows(module, input, BitmapDescriptor{12, 5, 8, 0, 0}, 1,
                                           [&](const std::uint8_t*, std::size_t rowBytes, int32_t, uint32_t) {
                                               seen.push_back(rowBytes);
                                               return int32_t{kStatusOk};
                                           });
    module.load = real;
    EXPECT_EQ(result.status, kStatusOk);
    EXPECT_EQ(seen, std::vector<std::size_t>(5, 12));

    // Only sealed bytes may be loaded: an open snapshot could change under
    // the bitmap (a held file cannot be given to a load at all).
    Snapshot open("open.fits", budget);
    EXPECT_THROW((void)fitshost::loadRows(
                     module, open, BitmapDescriptor{12, 5, 8, 0, 0}, 1,
                     [](const std::uint8_t*, std::size_t, int32_t, uint32_t) { return int32_t{kStatusOk}; }),
                 std::logic_error);
}

TEST(SnapshotLoad, APageWhoseDataIsNotInTheFileIsRefusedBeforeItsBitmap) {
    TempDir dir;
    // 46000 x 46000 at 16 bits declared in 5,760 bytes: 4 GB of bitmap.
    Bytes header = fits::Builder()
                       .card("SIMPLE", true)
                       .card("BITPIX", 16)
                       .card("NAXIS", 2)
                       .card("NAXIS1", 46000)
                       .card("NAXIS2", 46000)
                       .end()
                       .bytes();
    header.resize(5760, 0);
    writeBytes(dir / "wide.fits", header);
    MemoryBudget budget(64 << 20);
    const Snapshot input = Snapshot::ofFile(dir / "wide.fits", budget);
    fitshost::Module module(FITSFILTER_MODULE_PATH);
    std::int32_t page = 0;
    const std::string message = refusal([&] { (void)fitshost::loadPicture(module, input, 1, page); });
    EXPECT_NE(message.find("status -7"), std::string::npos) << message;
    EXPECT_EQ(message.find("memory budget"), std::string::npos) << message;
    EXPECT_EQ(budget.inUse(), input.size());
}

TEST(MemoryBudget, ReservesGrowsMovesAndReleases) {
    MemoryBudget budget(1000);
    {
        MemoryBudget::Reservation a = budget.reserve(300, "a");
        a.grow(200);
        EXPECT_EQ(budget.inUse(), 500u);
        MemoryBudget::Reservation b = std::move(a);
        EXPECT_EQ(a.bytes(), 0u);
        EXPECT_EQ(b.bytes(), 500u);
        const std::string message = refusal([&] { b.grow(501); });
        EXPECT_NE(message.find(
                      "a: needs 501 bytes more with 500 bytes in use, over the memory budget of 1000 bytes "
                      "(--memory)"),
                  std::string::npos)
            << message;
        EXPECT_EQ(budget.inUse(), 500u);
        b.release();
        EXPECT_EQ(budget.inUse(), 0u);
        // Assigned over, a reservation gives back what it held before.
        MemoryBudget::Reservation c = budget.reserve(300, "c");
        MemoryBudget::Reservation d = budget.reserve(200, "d");
        c = std::move(d);
        EXPECT_EQ(c.bytes(), 200u);
        EXPECT_EQ(budget.inUse(), 200u);
    }
    EXPECT_EQ(budget.inUse(), 0u);
    EXPECT_NE(refusal([&] { (void)budget.reserve(1001, "whole"); }).find("needs 1001 bytes, over"),
              std::string::npos);
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudget, WhatFitsExactlyIsGrantedAndOneByteMoreIsNot) {
    MemoryBudget budget(1000);
    {
        const MemoryBudget::Reservation whole = budget.reserve(1000, "whole");
        EXPECT_EQ(budget.inUse(), 1000u);
    }
    // In parts: the last one fills the limit, by reserving and by growing.
    MemoryBudget::Reservation first = budget.reserve(400, "first");
    MemoryBudget::Reservation second = budget.reserve(600, "second");
    EXPECT_EQ(budget.inUse(), 1000u);
    EXPECT_NE(refusal([&] { (void)budget.reserve(1, "more"); }).find("more: needs 1 byte more"),
              std::string::npos);
    second.release();
    second = budget.reserve(599, "second");
    second.grow(1);
    EXPECT_EQ(budget.inUse(), 1000u);
    EXPECT_NE(refusal([&] { second.grow(1); }).find("needs 1 byte more with 1000 bytes in use"),
              std::string::npos);
    EXPECT_EQ(budget.inUse(), 1000u);
}

TEST(MemoryBudget, AJobWaitsForAnotherAndTheLastOfTheWaitersStartsAgain) {
    MemoryBudget budget(100);
    MemoryBudget::Reservation mine = budget.reserve(30, "main");
    std::atomic<bool> done{false};
    // The other job holds 50 and needs 30 more: it waits while this one
    // holds 30 and runs.
    std::thread other([&] {
        MemoryBudget::Reservation held = budget.reserve(50, "other");
        held.grow(30);
        done = true;
    });
    while (budget.waiting() != 1) std::this_thread::yield();
    EXPECT_EQ(budget.inUse(), 80u);
    EXPECT_FALSE(done);
    // Now this one needs 30 more too: both would wait for ever, so it is
    // told to start again, gives its memory back and waits for the other.
    std::uint64_t others = 0;
    try {
        mine.grow(30);
        ADD_FAILURE() << "the second waiter was not refused";
    } catch (const BudgetContention& e) {
        others = e.othersInUse();
        EXPECT_NE(std::string(e.what()).find("--memory"), std::string::npos);
    }
    EXPECT_EQ(others, 50u);
    mine.release();
    budget.awaitRelease(others);
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(budget.inUse(), 0u);
    // Alone, the job now fits.
    MemoryBudget::Reservation again = budget.reserve(60, "main");
    EXPECT_EQ(budget.inUse(), 60u);
}

TEST(MemoryBudget, SizesAreParsedAndShownInBinaryUnits) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"4096", 4096},
        {"64K", 64 << 10},
        {"512M", std::uint64_t{512} << 20},
        {"2g", std::uint64_t{2} << 30},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"1.5G", std::nullopt},
        {"12Q", std::nullopt},
        {"-1", std::nullopt},
        {"5MB", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"17179869184G", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(fitshost::parseMemorySize(text), expected) << text;
    }
    EXPECT_EQ(fitshost::formatSize(1), "1 byte");
    EXPECT_EQ(fitshost::formatSize(1023), "1023 bytes");
    EXPECT_EQ(fitshost::formatSize(1536), "1.5 KB");
    EXPECT_EQ(fitshost::formatSize(std::uint64_t{64} << 20), "64 MB");
    EXPECT_EQ(fitshost::formatSize(std::uint64_t{3} << 30), "3.0 GB");
}

TEST(MemoryBudget, TheDesktopsDefaultIsAGigabyteOrAQuarterOfASmallMachine) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    EXPECT_EQ(fitshost::desktopMemoryLimit(24 * kGiB), kGiB);
    EXPECT_EQ(fitshost::desktopMemoryLimit(4 * kGiB), kGiB);
    EXPECT_EQ(fitshost::desktopMemoryLimit(2 * kGiB), kGiB / 2);
    EXPECT_EQ(fitshost::desktopMemoryLimit(0), 0u);
    // A refusal names what sets the limit.
    MemoryBudget loader(100, fitshost::kMemoryVariable);
    EXPECT_NE(refusal([&] { (void)loader.reserve(200, "in.fits"); }).find("(FITSFILTER_MEMORY)"),
              std::string::npos);
}

}  // namespace

#endif  // FITSFILTER_HOST_SOURCES
