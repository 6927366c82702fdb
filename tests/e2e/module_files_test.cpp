// The built module and the real kernel on real files, with nothing but the
// module itself to check against: saves that load back as they were, files
// of several pages, a save over a longer file, paths that are not files,
// files cut short at every card, and threads each on a file of its own.
// Plain C++ over the module's C ABI, so
// that it runs on every platform the module is built for (on Windows over
// fitsfilter.dll and pemrox.dll).
#include "host/filter.h"
#include "host/kernel.h"
#include "support/FitsBuilder.h"
#include "support/Module.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Open file handles of this process: every call must leave the count as it
// found it.
long openHandles() {
#if defined(_WIN32)
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? long(count) : -1;
#else
    std::error_code error;
    long count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return error ? -1 : count;
#endif
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// One page as the host receives it.
struct Page {
    int32_t status = 0;
    InfoRecord info{};
    int32_t pageNumber = 0;  // ReadOptions.pageNumber after the load
    BitmapDescriptor bitmap{};
    std::vector<uint8_t> pixels;
    int32_t rows = 0;
};

int32_t FLT_CALL keepRow(uintptr_t context, BitmapDescriptor*, uint8_t* row, uint32_t, int32_t index, int32_t,
                         uintptr_t) {
    auto& page = *reinterpret_cast<Page*>(context);
    const size_t rowBytes = size_t(page.bitmap.bitsPerPixel / 8) * size_t(page.bitmap.width);
    if (index < 0 || index >= page.bitmap.height) return kStatusReadFailed;
    std::memcpy(page.pixels.data() + size_t(index) * rowBytes, row, rowBytes);
    ++page.rows;
    return kStatusOk;
}

class ModuleFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.ok()) << module_.error();
        ASSERT_FALSE(dir_.root().empty());
    }

    // fltInfo on a handle of the test's own, then fltLoad of that page.
    Page load(const std::string& path, int32_t pageNumber) {
        Page page;
        ReadOptions options{0, 0, pageNumber};
        const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
        if (handle == -1) {
            page.status = kStatusOpenFailed;
            return page;
        }
        page.info.totalPages = 1;
        InfoRequest infoRequest{handle, &page.info, &options};
        page.status = module_.info(&infoRequest);
        kernelClose(handle);
        if (page.status != kStatusOk) return page;
        page.bitmap = {page.info.width, page.info.height, page.info.bitsPerPixel, 0, 0};
        page.pixels.assign(
            size_t(page.info.bitsPerPixel / 8) * size_t(page.info.width) * size_t(page.info.height), 0);
        LoadRequest request{path.c_str(), &page.bitmap, keepRow, 0, reinterpret_cast<uintptr_t>(&page),
                            &options};
        page.status = module_.load(&request);
        page.pageNumber = options.pageNumber;
        return page;
    }

    // Saves width x height pixels of bitsPerPixel bits, in file order.
    int32_t save(const std::string& path, int32_t width, int32_t height, int32_t bitsPerPixel,
                 const std::vector<uint8_t>& pixels) {
        struct Source {
            const std::vector<uint8_t>* pixels;
            size_t rowBytes;
            std::vector<uint8_t> row;
        } source{&pixels, size_t(bitsPerPixel / 8) * size_t(width), {}};
        BitmapDescriptor bitmap{width, height, bitsPerPixel, kOrientationFileOrder, 0};
        SaveRequest request{};
        request.fileName = path.c_str();
        request.bitmap = &bitmap;
        request.bitsPerPixel = bitsPerPixel;
        request.userData1 = reinterpret_cast<uintptr_t>(&source);
        request.beginSave = [](BitmapDescriptor*, uintptr_t* context, int32_t, uint32_t*, uint8_t** rowBuffer,
                               int32_t, uintptr_t user, uintptr_t, uintptr_t*) -> int32_t {
            auto& s = *reinterpret_cast<Source*>(user);
            s.row.assign(s.rowBytes + 1, 0);
            *rowBuffer = s.row.data();
            *context = user;
            return kStatusOk;
        };
        request.endSave = [](BitmapDescriptor*, uintptr_t*, uint32_t*, uint8_t**, uintptr_t*) -> int32_t {
            return kStatusOk;
        };
        request.fetchRows = [](BitmapDescriptor*, uintptr_t context, uint8_t* rowBuffer, int32_t index,
                               int32_t, uint32_t, uintptr_t, uintptr_t, uintptr_t) -> int32_t {
            auto& s = *reinterpret_cast<Source*>(context);
            std::memcpy(rowBuffer, s.pixels->data() + size_t(index) * s.rowBytes, s.rowBytes);
            return kStatusOk;
        };
        return module_.save(&request);
    }

    Module module_{FITSFILTER_MODULE_PATH};
    TempDir dir_;
};

// Bytes of a header block and the data padded to whole blocks.
size_t savedSize(size_t dataBytes) { return 2880 + (dataBytes + 2879) / 2880 * 2880; }

TEST_F(ModuleFiles, EightAndSixteenBitSavesLoadBackUnchanged) {
    struct Case {
        int32_t bits, width, height;
    };
    for (const Case c : {Case{8, 37, 11}, Case{16, 40, 33}, Case{8, 1, 1}, Case{16, 720, 3}}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) + " x " +
                     std::to_string(c.height));
        std::vector<uint8_t> pixels(size_t(c.bits / 8) * size_t(c.width) * size_t(c.height));
        uint32_t x = 12345;
        for (uint8_t& b : pixels) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
        if (c.bits == 16 && pixels.size() >= 4) {
            // A range wider than 2047 levels, so the load delivers the
            // samples themselves rather than stretching them.
            pixels[0] = 0x00, pixels[1] = 0x00, pixels[2] = 0xFF, pixels[3] = 0xFF;
        }
        const std::string path = dir_.path("round-trip.fits");
        ASSERT_EQ(save(path, c.width, c.height, c.bits, pixels), kStatusOk);
        EXPECT_EQ(readFile(path).size(), savedSize(pixels.size()));
        const Page page = load(path, 1);
        ASSERT_EQ(page.status, kStatusOk);
        EXPECT_EQ(page.info.width, c.width);
        EXPECT_EQ(page.info.height, c.height);
        EXPECT_EQ(page.info.bitsPerPixel, c.bits);
        EXPECT_EQ(page.rows, c.height);
        EXPECT_TRUE(page.pixels == pixels);
    }
}

// A grey ramp saved at 32 bits comes back as grey levels: three equal bytes
// per pixel, in the ramp's order, from 0 at its darkest up to its brightest.
TEST_F(ModuleFiles, ThirtyTwoBitGreyRampLoadsBackAsAGreyRamp) {
    const int32_t width = 256, height = 2;
    std::vector<uint8_t> pixels;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t v = 0; v < width; ++v)
            pixels.insert(pixels.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 0});
    const std::string path = dir_.path("ramp.fits");
    ASSERT_EQ(save(path, width, height, 32, pixels), kStatusOk);
    const Page page = load(path, 1);
    ASSERT_EQ(page.status, kStatusOk);
    ASSERT_EQ(page.info.bitsPerPixel, 32);
    int previous = -1;
    for (int32_t v = 0; v < width; ++v) {
        const uint8_t* p = page.pixels.data() + 4 * v;
        ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << "pixel " << v;
        ASSERT_GE(int(p[0]), previous) << "pixel " << v;
        previous = p[0];
    }
    EXPECT_EQ(page.pixels[0], 0);
    EXPECT_GT(page.pixels[4 * (width - 1)], 250);
}

TEST_F(ModuleFiles, EveryPageOfAFileWithExtensions) {
    const std::vector<int64_t> eight = {1, 2, 3, 4, 5, 6};
    const std::vector<int64_t> sixteen = {-32768, 0, 32767, 100};
    const std::string path = dir_.path("pages.fits");
    writeFile(path,
              fits::join({fits::simpleImage(8, 3, 2, eight, true), fits::binTableExtension(4, {1, 2, 3, 4}),
                          fits::imageExtension(16, 2, 2, sixteen),
                          fits::imageExtension(32, 5, 1, {1, 2, 3, 4, 5})}));
    struct Expected {
        int32_t asked, page, width, height, bits;
    };
    for (const Expected e : {Expected{1, 1, 3, 2, 8}, Expected{2, 2, 2, 2, 16}, Expected{3, 3, 5, 1, 32},
                             Expected{0, 1, 3, 2, 8}, Expected{-4, 1, 3, 2, 8}, Expected{9, 3, 5, 1, 32}}) {
        SCOPED_TRACE("page " + std::to_string(e.asked));
        const Page page = load(path, e.asked);
        ASSERT_EQ(page.status, kStatusOk);
        EXPECT_EQ(page.info.totalPages, 3);
        EXPECT_EQ(page.info.pageNumber, e.page);
        EXPECT_EQ(page.pageNumber, e.page);
        EXPECT_EQ(page.info.width, e.width);
        EXPECT_EQ(page.info.height, e.height);
        EXPECT_EQ(page.info.bitsPerPixel, e.bits);
        EXPECT_EQ(page.rows, e.height);
    }
    EXPECT_EQ(load(path, 1).pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    // 16-bit samples arrive offset to unsigned, low byte first.
    EXPECT_EQ(load(path, 2).pixels, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x64, 0x80}));
}

TEST_F(ModuleFiles, SavingOverALongerFileLeavesNoTraceOfIt) {
    const std::string path = dir_.path("longer.fits");
    writeFile(path, std::vector<uint8_t>(100000, 0xAB));
    const std::vector<uint8_t> pixels(12, 7);
    ASSERT_EQ(save(path, 4, 3, 8, pixels), kStatusOk);
    const std::vector<uint8_t> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), savedSize(pixels.size()));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2880, bytes.begin() + 2892), pixels);
    for (size_t i = 2892; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

// Paths that name no regular file: nothing is loaded, nothing is created,
// and no handle stays open.
TEST_F(ModuleFiles, PathsThatAreNoFilesAreRefused) {
    const long handles = openHandles();
    const std::string missing = dir_.path("missing.fits");
    const std::string inMissingDir = dir_.path("no-such-dir/out.fits");
    std::filesystem::create_directory(dir_.path("folder"));
    EXPECT_EQ(load(missing, 1).status, kStatusOpenFailed);
    EXPECT_EQ(load(dir_.path("folder"), 1).status, kStatusOpenFailed);
    const std::vector<uint8_t> pixels(4, 1);
    EXPECT_EQ(save(inMissingDir, 2, 2, 8, pixels), kStatusCreateFailed);
    EXPECT_EQ(save(dir_.path("folder"), 2, 2, 8, pixels), kStatusCreateFailed);
    EXPECT_FALSE(std::filesystem::exists(inMissingDir));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path("folder")));
    EXPECT_EQ(openHandles(), handles);
}

// A three-page file cut after every card: each cut either loads or fails
// with a status of its own, and every call closes what it opened.
TEST_F(ModuleFiles, FilesCutAfterEveryCardFailCleanly) {
    const std::vector<uint8_t> whole =
        fits::join({fits::simpleImage(16, 30, 20, std::vector<int64_t>(600, 9), true),
                    fits::imageExtension(8, 10, 10, std::vector<int64_t>(100, 3)),
                    fits::imageExtension(32, 4, 4, std::vector<int64_t>(16, -5))});
    const std::string path = dir_.path("cut.fits");
    const long handles = openHandles();
    int loaded = 0;
    for (size_t size = 0; size <= whole.size(); size += 80) {
        writeFile(path, std::vector<uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(size)));
        for (int32_t pageNumber = 1; pageNumber <= 3; ++pageNumber) {
            const Page page = load(path, pageNumber);
            ASSERT_TRUE(page.status == kStatusOk || page.status < 0) << size << " bytes, page " << pageNumber;
            if (page.status == kStatusOk) ++loaded;
        }
        ASSERT_EQ(openHandles(), handles) << size << " bytes";
    }
    EXPECT_GT(loaded, 0);
}

// Calls on different files may run at the same time: each thread saves and
// loads back a file of its own, and sees what a thread alone would.
TEST_F(ModuleFiles, ThreadsOnDifferentFilesEachGetTheirOwnPixels) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    int failures[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            const int32_t width = 50 + t, height = 20 + 3 * t;
            std::vector<uint8_t> pixels(size_t(width) * size_t(height));
            for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + size_t(t) * 31);
            const std::string path = dir_.path("thread" + std::to_string(t) + ".fits");
            for (int round = 0; round < kRounds; ++round) {
                const bool same =
                    save(path, width, height, 8, pixels) == kStatusOk && load(path, 1).pixels == pixels;
                if (!same) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
