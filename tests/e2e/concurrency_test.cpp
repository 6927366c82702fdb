// Many threads of one process calling fltInfo, fltLoad and fltSave through
// the real module and kernel, each on its own files with its own records,
// get exactly the bytes that one thread gets.
#include "e2e/tool/ToolRunner.h"
#include "host/filter.h"
#include "host/kernel.h"
#include "support/FitsBuilder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The module's three entry points, looked up by name and called through pointers. The struct is
// only read once loaded, so all threads share one.
struct Entry {
    FltInfoFn info;
    FltLoadFn load;
    FltSaveFn save;
};

// Returns null pointers when the module cannot be opened, which the test turns into a failure with
// dlerror's text. The handle is never closed, so the pointers stay valid until the process ends.
Entry loadModule() {
    void* module = dlopen(FITSFILTER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return {};
    return {reinterpret_cast<FltInfoFn>(dlsym(module, "fltInfo")),
            reinterpret_cast<FltLoadFn>(dlsym(module, "fltLoad")),
            reinterpret_cast<FltSaveFn>(dlsym(module, "fltSave"))};
}

// Everything one thread observes for one file: every page's InfoRecord and
// delivered rows, and the bytes of a file saved from a bitmap of its own.
struct Observed {
    std::vector<int32_t> statuses;
    std::vector<InfoRecord> pages;
    std::vector<Bytes> rows;
    Bytes saved;

    // Records are compared byte by byte, which works because observe zeroes each InfoRecord before
    // the call. The page counts are compared first so that the loop cannot index past the end of
    // o.pages.
    bool operator==(const Observed& o) const {
        if (statuses != o.statuses || rows != o.rows || saved != o.saved || pages.size() != o.pages.size())
            return false;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (std::memcmp(&pages[i], &o.pages[i], sizeof(InfoRecord)) != 0) return false;
        }
        return true;
    }
};

// The context is the address of the Bytes that observe puts in the LoadRequest. Only the pixel
// bytes of a row are kept: 17 pixels of 16 bits give 16 / 8 * 17 = 34 bytes.
int32_t appendRow(uintptr_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t, int32_t, int32_t,
                  uintptr_t) {
    auto* out = reinterpret_cast<Bytes*>(context);
    out->insert(out->end(), row, row + static_cast<std::size_t>(bitmap->bitsPerPixel / 8 * bitmap->width));
    return kStatusOk;
}

// The save callbacks read rows of a host bitmap held in userData1.
struct Source {
    // Points at a vector owned by observe, which must outlive the save call.
    const Bytes* pixels;
    std::size_t rowBytes;
    Bytes buffer;
};

// Passes the Source on as the context that fetch receives, and offers its buffer as the row
// buffer. Both belong to one observe call, so concurrent saves share no memory here.
int32_t begin(BitmapDescriptor*, uintptr_t* context, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t,
              uintptr_t user1, uintptr_t, uintptr_t*) {
    *context = user1;
    *rowBuffer = reinterpret_cast<Source*>(user1)->buffer.data();
    return kStatusOk;
}
// Nothing to release: the Source and its buffer are locals of observe.
int32_t end(BitmapDescriptor*, uintptr_t*, uint32_t*, uint8_t**, uintptr_t*) { return kStatusOk; }
// Copies exactly one row, so rowBuffer must hold at least rowBytes bytes, the size observe gives
// the buffer.
int32_t fetch(BitmapDescriptor*, uintptr_t context, uint8_t* rowBuffer, int32_t rowIndex, int32_t, uint32_t,
              uintptr_t, uintptr_t, uintptr_t) {
    const auto* source = reinterpret_cast<const Source*>(context);
    std::memcpy(rowBuffer, source->pixels->data() + static_cast<std::size_t>(rowIndex) * source->rowBytes,
                source->rowBytes);
    return kStatusOk;
}

// File `index` of the set: pages of every depth, sizes and contents that
// differ from file to file, some with several pages.
Bytes makeFile(int index) {
    const int bits[] = {8, 16, 32};
    const int bitpix = bits[index % 3];
    const int width = 17 + index * 3;
    const int height = 9 + index % 5;
    std::vector<std::int64_t> values;
    // 8-bit samples run from 0 to 255, the other depths from -20000 to 19999, so negative samples
    // occur too.
    for (int i = 0; i < width * height; ++i)
        values.push_back((i * (index + 7)) % (bitpix == 8 ? 256 : 40000) - (bitpix == 8 ? 0 : 20000));
    if (index % 2 == 0) return fits::simpleImage(bitpix, width, height, values);
    // Odd files hold a primary image, an image of the next depth with width and height swapped, a
    // table and a small 8-bit image. File 1 starts with 16 bits at 20 x 10, then 32 bits at 10 x
    // 20; the swap keeps the sample count, so values serves both.
    return fits::join({fits::simpleImage(bitpix, width, height, values, true),
                       fits::imageExtension(bits[(index + 1) % 3], height, width, values),
                       fits::binTableExtension(4, Bytes(8, 1)),
                       fits::imageExtension(8, 5, 3, std::vector<std::int64_t>(15, index))});
}

// Runs info and load for each page, then one save, and records all results. Everything it changes
// is local or lies at savePath, so threads may run it together if their save paths differ.
Observed observe(const Entry& module, const std::string& path, int index, const std::string& savePath) {
    Observed seen;
    for (int32_t page = 1;; ++page) {
        InfoRecord info{};
        // Ends the loop after page 1 unless the info call writes a larger count.
        info.totalPages = 1;
        ReadOptions options{0, 0, page};
        const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
        InfoRequest infoRequest{handle, &info, &options};
        seen.statuses.push_back(module.info(&infoRequest));
        kernelClose(handle);
        seen.pages.push_back(info);

        // The load takes its dimensions and depth from the record just filled, so info has to run
        // first.
        BitmapDescriptor bitmap{info.width, info.height, info.bitsPerPixel, 0, 0};
        Bytes rows;
        LoadRequest loadRequest{path.c_str(), &bitmap, appendRow, 0, reinterpret_cast<uintptr_t>(&rows),
                                &options};
        seen.statuses.push_back(module.load(&loadRequest));
        seen.rows.push_back(std::move(rows));
        if (page >= info.totalPages) break;
    }
    // Save a bitmap that depends on the file, at the depth of its first page.
    const int32_t bits = seen.pages[0].bitsPerPixel;
    const int32_t width = 11 + index, height = 7;
    // pixels is set below, because its size depends on rowBytes. With index 1 and 16 bits, the
    // width is 12, a row 24 bytes and the bitmap 168 bytes.
    Source source{nullptr, static_cast<std::size_t>(bits / 8 * width), {}};
    Bytes pixels(source.rowBytes * height);
    // The cast wraps modulo 256: for index 1, byte 10 is 311 - 256 = 55.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31 + index);
    source.pixels = &pixels;
    source.buffer.resize(source.rowBytes);
    BitmapDescriptor bitmap{width, height, bits, index % 2 == 0 ? kOrientationFileOrder : 0, 0};
    SaveRequest saveRequest{};
    saveRequest.fileName = savePath.c_str();
    saveRequest.bitmap = &bitmap;
    saveRequest.bitsPerPixel = bits;
    saveRequest.userData1 = reinterpret_cast<uintptr_t>(&source);
    saveRequest.beginSave = begin;
    saveRequest.endSave = end;
    saveRequest.fetchRows = fetch;
    seen.statuses.push_back(module.save(&saveRequest));
    seen.saved = tooltest::readBytes(savePath);
    return seen;
}

TEST(Concurrency, ThreadsOnDifferentFilesSeeWhatOneThreadSees) {
    const Entry module = loadModule();
    ASSERT_NE(module.info, nullptr) << dlerror();
    tooltest::TempDir dir;
    constexpr int kFiles = 24;
    constexpr int kRounds = 3;
    std::vector<std::string> paths;
    std::vector<Observed> expected;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(dir / ("in" + std::to_string(i) + ".fits"));
        tooltest::writeBytes(paths.back(), makeFile(i));
        expected.push_back(observe(module, paths.back(), i, dir / ("single" + std::to_string(i) + ".fits")));
        // The baseline itself must succeed; otherwise threads failing in the same way would
        // compare equal and pass.
        for (int32_t status : expected.back().statuses) ASSERT_EQ(status, kStatusOk) << "file " << i;
    }

    // Every thread takes every file, starting at a different one, so that
    // different threads work on different files at any moment.
    const unsigned threads = std::max(4u, std::min(16u, std::thread::hardware_concurrency()));
    // Each thread appends only to its own element and the outer vector keeps its size, so no lock
    // is needed.
    std::vector<std::vector<int>> mismatches(threads);
    // Holds every thread until all have arrived, so the calls overlap from the start. The count
    // must match the number of threads created.
    std::latch start(threads);
    {
        // Leaving this scope joins the threads, so mismatches is complete before it is read below.
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    for (int k = 0; k < kFiles; ++k) {
                        // The modulo wraps the walk round the set: thread 5 takes files 15 to 23,
                        // then 0 to 14.
                        const int i = static_cast<int>((k + t * 3) % kFiles);
                        // Thread, round and file number together make each output path unique, so
                        // no two saves write the same file.
                        const std::string out = dir / ("t" + std::to_string(t) + "-" + std::to_string(round) +
                                                       "-" + std::to_string(i) + ".fits");
                        if (!(observe(module, paths[i], i, out) == expected[i])) mismatches[t].push_back(i);
                    }
                }
            });
        }
    }
    for (unsigned t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], std::vector<int>{}) << "thread " << t;
}

}  // namespace
