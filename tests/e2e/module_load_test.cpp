// fltLoad in the built module, loaded with dlopen as a host loads it, on real
// files through the real kernel: files written by other software and files
// written here with CFITSIO. Every delivered pixel is compared with the raw
// stored values that CFITSIO reads, after the documented conversion computed
// here from those values: 8-bit bytes unchanged; 16-bit the stored signed
// value + 32768, or, for a page whose range is 1..2047, the stretch of
// value - minimum onto 0..65535; 32-bit the page's mapping onto grey levels.
#include "support/Cfitsio.h"
#include "support/Conversions.h"
#include "support/Module.h"
#include "support/SampleSets.h"
#include "support/TempDir.h"

#include "host/filter.h"
#include "host/kernel.h"

#include <fitsio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Module& module() {
    static Module m(FITSFILTER_MODULE_PATH);
    return m;
}

struct Sink {
    std::size_t rowLength = 0;
    std::int32_t height = 0;
    std::vector<Bytes> rows;
    int badCalls = 0;  // wrong index, flags or row count
};

std::int32_t collectRow(std::uintptr_t context, BitmapDescriptor*, std::uint8_t* rowData, std::uint32_t flags,
                        std::int32_t rowIndex, std::int32_t rowCount, std::uintptr_t) {
    auto& sink = *reinterpret_cast<Sink*>(context);
    std::uint32_t expected = kRowFlagsBase;
    if (rowIndex == 0) expected |= kRowFlagFirst;
    if (rowIndex == sink.height - 1) expected |= kRowFlagLast;
    if (rowIndex != static_cast<std::int32_t>(sink.rows.size()) || flags != expected || rowCount != 1)
        ++sink.badCalls;
    sink.rows.emplace_back(rowData, rowData + sink.rowLength);
    return kStatusOk;
}

struct Loaded {
    std::int32_t infoStatus = 0;
    InfoRecord info{};
    std::int32_t status = 0;
    BitmapDescriptor bitmap{};
    std::int32_t pageAfter = 0;
    Sink sink;
    std::vector<std::uint32_t> samples;  // every row, as 8-, 16- or 32-bit values
};

// Page 1 as a host loads it: fltInfo on a handle the host opened, a bitmap
// of the size it reports, then fltLoad.
Loaded loadPageOne(const std::string& path) {
    Loaded out;
    ReadOptions options{0, 0, 1};
    const std::int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    EXPECT_NE(handle, -1) << path;
    InfoRequest infoRequest{handle, &out.info, &options};
    out.infoStatus = module().info(&infoRequest);
    kernelClose(handle);

    out.bitmap = {out.info.width, out.info.height, out.info.bitsPerPixel, 0, 0};
    if (out.infoStatus != kStatusOk) out.bitmap.bitsPerPixel = 8;
    const std::int32_t bytesPerSample = std::max(out.bitmap.bitsPerPixel / 8, 1);
    out.sink.rowLength = static_cast<std::size_t>(std::max(out.bitmap.width, 0) * bytesPerSample);
    out.sink.height = out.bitmap.height;
    options.pageNumber = 1;
    LoadRequest request{path.c_str(), &out.bitmap, collectRow, 0, reinterpret_cast<std::uintptr_t>(&out.sink),
                        &options};
    out.status = module().load(&request);
    out.pageAfter = options.pageNumber;
    for (const Bytes& row : out.sink.rows) {
        for (std::size_t i = 0; i + static_cast<std::size_t>(bytesPerSample) <= row.size();
             i += static_cast<std::size_t>(bytesPerSample)) {
            if (bytesPerSample == 1) out.samples.push_back(row[i]);
            if (bytesPerSample == 2) {
                std::uint16_t v;
                std::memcpy(&v, &row[i], 2);
                out.samples.push_back(v);
            }
            if (bytesPerSample == 4) {
                std::uint32_t v;
                std::memcpy(&v, &row[i], 4);
                out.samples.push_back(v);
            }
        }
    }
    return out;
}

// Loads page 1 and checks it against CFITSIO's values; true when it was a
// loadable page. A primary image the module must refuse is checked for the
// refusal instead.
bool expectLoadMatchesCfitsio(const std::string& path) {
    SCOPED_TRACE(path);
    const support::CfitsioFile file = support::readWithCfitsio(path, support::CfitsioSamples::kRead, 1);
    EXPECT_EQ(file.status, 0) << "CFITSIO cannot read the file";
    if (file.status != 0 || file.hdus.empty()) return false;
    const support::CfitsioHdu& image = file.hdus[0];
    const Loaded got = loadPageOne(path);
    EXPECT_EQ(got.pageAfter, 1);
    if (image.naxis == 0) {
        EXPECT_EQ(got.status, kStatusNoAxes);
        EXPECT_TRUE(got.sink.rows.empty());
        return false;
    }
    if (image.naxis >= 3 && image.axes[2] > 1 && image.bitpix != 8) {
        EXPECT_EQ(got.status, kStatusBadFormat);
        EXPECT_TRUE(got.sink.rows.empty());
        return false;
    }
    EXPECT_EQ(got.infoStatus, kStatusOk);
    EXPECT_EQ(got.status, kStatusOk);
    if (got.infoStatus != kStatusOk || got.status != kStatusOk) return false;
    EXPECT_EQ(got.info.bitsPerPixel, image.bitpix);
    EXPECT_EQ(got.bitmap.orientation, kOrientationFileOrder);
    EXPECT_EQ(got.bitmap.colorOrder, image.bitpix == 8 ? 0 : image.bitpix == 32 ? 1 : 2);
    EXPECT_EQ(got.sink.badCalls, 0);
    EXPECT_EQ(got.sink.rows.size(), static_cast<std::size_t>(std::max(image.height(), 0L)));
    const std::vector<std::uint32_t> expected = support::expectedSamples(image.bitpix, image.samples);
    EXPECT_EQ(got.samples.size(), expected.size());
    if (got.samples.size() != expected.size()) return true;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (got.samples[i] != expected[i] && ++mismatches <= 5) {
            ADD_FAILURE() << "sample " << i << " (row " << i / static_cast<std::size_t>(image.width())
                          << ", raw " << image.samples[i] << "): got " << got.samples[i] << ", expected "
                          << expected[i];
        }
    }
    EXPECT_EQ(mismatches, 0u);
    return true;
}

class ModuleLoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module().ok()) << module().error();
        ASSERT_FALSE(dir_.root().empty());
    }
    TempDir dir_;
};

class ModuleLoadSamples : public ModuleLoad, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Samples, ModuleLoadSamples, ::testing::Values(samples::kGenerated, samples::kShared),
                         [](const auto& param) { return std::string(param.param); });

TEST_P(ModuleLoadSamples, EverySampleFileLoadsAsCfitsioReadsIt) {
    SAMPLE_SET_DIR(folder, GetParam());
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".fits") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no FITS files in " << folder;
    std::size_t loaded = 0;
    for (const std::string& path : files) loaded += expectLoadMatchesCfitsio(path) ? 1 : 0;
    EXPECT_GT(loaded, 0u) << "no sample file had a loadable first page";
}

// ---- Files written with CFITSIO ---------------------------------------------

struct Written {
    const char* name;
    int imageType;  // CFITSIO's BYTE_IMG, SHORT_IMG, USHORT_IMG, LONG_IMG, ULONG_IMG
    long width;
    long height;
    long planes;
    long long low;  // samples drawn uniformly from low..high
    long long high;
};

// Writes the image with CFITSIO: physical values low..high, so that the
// unsigned types are stored with BZERO as CFITSIO does it.
void writeWithCfitsio(const std::string& path, const Written& w) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, ("!" + path).c_str(), &status);
    long axes[3] = {w.width, w.height, w.planes};
    fits_create_img(f, w.imageType, w.planes > 1 ? 3 : 2, axes, &status);
    const long long count = static_cast<long long>(w.width) * w.height * w.planes;
    std::mt19937_64 random(static_cast<std::uint64_t>(count) * 7919u +
                           static_cast<std::uint64_t>(w.imageType));
    std::uniform_int_distribution<long long> pick(w.low, w.high);
    std::vector<long long> values(static_cast<std::size_t>(count));
    for (long long& v : values) v = pick(random);
    // Make sure both ends of the range occur.
    values.front() = w.low;
    values.back() = w.high;
    fits_write_img(f, TLONGLONG, 1, count, values.data(), &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0) << "CFITSIO failed to write " << path;
}

void PrintTo(const Written& w, std::ostream* out) { *out << w.name; }

class ModuleLoadWritten : public ModuleLoad, public ::testing::WithParamInterface<Written> {};

TEST_P(ModuleLoadWritten, LoadsAsCfitsioReadsIt) {
    const std::string path = dir_.path(std::string(GetParam().name) + ".fits");
    writeWithCfitsio(path, GetParam());
    EXPECT_TRUE(expectLoadMatchesCfitsio(path));
}

// Odd widths and rows longer than a vector register exercise the loops'
// tails; small ranges that do not start at 0 exercise the 16-bit stretch.
INSTANTIATE_TEST_SUITE_P(
    Cfitsio, ModuleLoadWritten,
    ::testing::Values(Written{"Bytes", BYTE_IMG, 37, 23, 1, 0, 255},
                      Written{"BytesOneRow", BYTE_IMG, 1021, 1, 1, 0, 255},
                      Written{"ByteCubeFirstPlane", BYTE_IMG, 16, 9, 3, 0, 255},
                      Written{"Short", SHORT_IMG, 50, 40, 1, -32768, 32767},
                      Written{"ShortWideRows", SHORT_IMG, 1021, 5, 1, -30000, 30000},
                      Written{"ShortRange2048", SHORT_IMG, 33, 7, 1, -1000, 1048},
                      Written{"ShortSmallRange", SHORT_IMG, 31, 17, 1, 1000, 1500},
                      Written{"ShortSmallRangeWideRows", SHORT_IMG, 1021, 3, 1, 1000, 3047},
                      Written{"ShortSmallNegative", SHORT_IMG, 29, 11, 1, -700, -100},
                      Written{"ShortRangeOne", SHORT_IMG, 9, 3, 1, -5, -4},
                      Written{"UnsignedShortWithBzero", USHORT_IMG, 64, 12, 1, 0, 65535},
                      Written{"Long", LONG_IMG, 29, 19, 1, INT32_MIN, INT32_MAX},
                      Written{"LongWideRows", LONG_IMG, 1021, 4, 1, -2000000000, 2000000000},
                      Written{"LongSmallRange", LONG_IMG, 30, 10, 1, 100, 355},
                      Written{"LongNegative", LONG_IMG, 17, 13, 1, -50, -10},
                      Written{"LongLargeClose", LONG_IMG, 15, 6, 1, 1000000000, 1000000003},
                      Written{"LongFlatRow", LONG_IMG, 8, 1, 1, 42, 42},
                      Written{"UnsignedLongWithBzero", ULONG_IMG, 21, 9, 1, 0, 4294967295LL}),
    [](const ::testing::TestParamInfo<Written>& param) { return std::string(param.param.name); });

}  // namespace
