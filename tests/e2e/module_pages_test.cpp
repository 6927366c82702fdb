// Every page of a multi-image file, through the module as a host loads it
// and the real kernel: the page count and each page's size agree with
// CFITSIO's image HDUs, and each page's rows are the documented conversion
// of the raw samples CFITSIO reads.
#include "host/filter.h"
#include "host/kernel.h"
#include "support/Cfitsio.h"
#include "support/Conversions.h"
#include "support/Module.h"
#include "support/SampleSets.h"
#include "support/TempDir.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Placed in totalPages before a call to info. No page count can be negative, so finding it there
// afterwards shows that the module left the field alone.
constexpr std::int32_t kUnwritten = -77;

// The function-local static loads the module on the first call, and the tests of this file then
// share that one instance. A failed load does not stop here; callers have to check ok() first.
Module& module() {
    static Module loaded(FITSFILTER_MODULE_PATH);
    return loaded;
}

// ---- The independent reader and the documented conversion ------------------

// Every image HDU of the file in order, as CFITSIO sees it, with the stored
// samples of its first plane, which is all a page shows.
std::vector<support::CfitsioHdu> imageHdus(const std::string& path) {
    support::CfitsioFile file = support::readWithCfitsio(path);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one. After a failure it goes on with the HDUs that were read.
    EXPECT_EQ(file.status, 0) << "CFITSIO reading " << path;
    std::vector<support::CfitsioHdu> images;
    // The reference is not const so that samples can be moved out of file, which is discarded on
    // return. Dropping the tables makes position mean page: HDUs 1, 2, 4 and 5 of the file written
    // below become indexes 0 to 3, pages 1 to 4.
    for (support::CfitsioHdu& hdu : file.hdus)
        if (hdu.type == IMAGE_HDU) images.push_back(std::move(hdu));
    return images;
}

// The rows a host receives for a page of these stored samples.
std::vector<Bytes> expectedRows(const support::CfitsioHdu& image) {
    return support::expectedRows(image.bitpix, image.width(), image.height(), image.samples);
}

// ---- The host's side -------------------------------------------------------

struct Info {
    std::int32_t status = 0;
    InfoRecord record{};
    ReadOptions options{};
};

// Opens the file through the kernel, asks the module about one page and closes the handle again.
// The request points into out, so whatever the module writes to the record or the options, a
// changed page number included, reaches the caller.
Info infoOf(const std::string& path, std::int32_t page) {
    Info out;
    out.record.totalPages = kUnwritten;
    out.options = {5, 6, page};
    const std::int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    EXPECT_NE(handle, -1) << path;
    InfoRequest request{handle, &out.record, &out.options};
    out.status = module().info(&request);
    kernelClose(handle);
    return out;
}

struct Collected {
    std::vector<Bytes> rows;
};

// Gets the Collected object as an integer in its first argument and appends a copy of the row, so
// the result does not depend on how long the sender's buffer lives. The length comes from the
// bitmap: 23 pixels of 16 bits give 2 * 23 = 46 bytes.
std::int32_t collectRow(std::uintptr_t context, BitmapDescriptor* bitmap, std::uint8_t* row, std::uint32_t,
                        std::int32_t, std::int32_t, std::uintptr_t) {
    auto& out = *reinterpret_cast<Collected*>(context);
    const auto bytes = std::size_t(bitmap->bitsPerPixel / 8) * std::size_t(bitmap->width);
    out.rows.emplace_back(row, row + bytes);
    return kStatusOk;
}

struct Load {
    std::int32_t status = 0;
    // Starts at 0, which is no valid page since pages count from 1.
    std::int32_t pageAfter = 0;
    std::vector<Bytes> rows;
};

// The bitmap is taken by value, so the module works on a private copy and the caller's descriptor
// stays as it was.
Load loadOf(const std::string& path, std::int32_t page, BitmapDescriptor bitmap) {
    Load out;
    Collected collected;
    ReadOptions options{0, 0, page};
    // The fifth field is the one that comes back as the callback's first argument; the fourth, 0
    // here, goes unused.
    LoadRequest request{path.c_str(), &bitmap, collectRow, 0, reinterpret_cast<std::uintptr_t>(&collected),
                        &options};
    out.status = module().load(&request);
    // Read only after the call, because the module may replace the requested page number with the
    // one it really loaded.
    out.pageAfter = options.pageNumber;
    out.rows = std::move(collected.rows);
    return out;
}

// The first row and byte where two pages differ, for a readable failure.
::testing::AssertionResult sameRows(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
    // The row count, and below it each row's length, must match before bytes are compared;
    // otherwise the indexing into want could run past its end.
    if (got.size() != want.size())
        return ::testing::AssertionFailure()
               << got.size() << " rows delivered, " << want.size() << " expected";
    for (std::size_t r = 0; r < got.size(); ++r) {
        if (got[r].size() != want[r].size())
            return ::testing::AssertionFailure()
                   << "row " << r << " has " << got[r].size() << " bytes, expected " << want[r].size();
        for (std::size_t i = 0; i < got[r].size(); ++i) {
            if (got[r][i] != want[r][i])
                return ::testing::AssertionFailure() << "row " << r << " byte " << i << ": " << int(got[r][i])
                                                     << ", expected " << int(want[r][i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- A multi-image file written by CFITSIO ---------------------------------

// Primary 16-bit 23x11 with a small range (stretched), an 8-bit image, a
// binary table of three blocks, a 16-bit image with a wide range (shifted)
// and a 32-bit image reaching both ends of the 32-bit range. Returns
// CFITSIO's status: every call after a failure does nothing.
int writeMultiImageFile(const std::string& path) {
    fitsfile* f = nullptr;
    int status = 0;
    // A leading "!" tells CFITSIO to replace an existing file instead of failing.
    const std::string target = "!" + path;
    fits_create_file(&f, target.c_str(), &status);

    // Appends one image HDU and fills it. The element type behind values must be the one dataType
    // names, and there must be width * height of them. Pixel numbers start at 1 in CFITSIO.
    auto image = [&](int type, long width, long height, int dataType, void* values) {
        long axes[2] = {width, height};
        fits_create_img(f, type, 2, axes, &status);
        fits_write_img(f, dataType, 1, width * height, values, &status);
    };

    std::vector<short> primary(23 * 11);
    // Values stay within 300 to 1800: i = 40 gives 1780, and i = 41 wraps to 300 + 16 = 316.
    for (std::size_t i = 0; i < primary.size(); ++i) primary[i] = short(300 + (i * 37) % 1501);
    image(SHORT_IMG, 23, 11, TSHORT, primary.data());

    std::vector<unsigned char> bytes(17 * 9);
    // The cast keeps the low eight bits, so the ramp wraps: i = 8 gives 235 and i = 9 gives 264 -
    // 256 = 8.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 29 + 3);
    image(BYTE_IMG, 17, 9, TBYTE, bytes.data());

    char name[] = "FLUX";
    char form[] = "6J";
    char* names[] = {name};
    char* forms[] = {form};
    const long tableRows = 300;
    // "6J" is six 32-bit integers, 24 bytes a row. 300 rows make 7200 bytes, two and a half blocks
    // of 2880, padded to three. A reader looking for the next image has to skip all of them.
    fits_create_tbl(f, BINARY_TBL, tableRows, 1, names, forms, nullptr, "EVENTS", &status);
    std::vector<int> cells(std::size_t(tableRows) * 6);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = int(i * 7919);
    fits_write_col(f, TINT, 1, 1, 1, LONGLONG(cells.size()), cells.data(), &status);

    std::vector<short> wide(13 * 7);
    // Runs from -20000 up to -20000 + 90 * 439 = 19510, which still fits a short.
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = short(-20000 + int(i) * 439);
    image(SHORT_IMG, 13, 7, TSHORT, wide.data());

    std::vector<int> deep(11 * 5);
    for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = int(std::int64_t(i) * 78090000 - 2000000000);
    // Setting both ends by hand makes the range complete whatever the ramp holds.
    deep[0] = INT32_MIN;
    deep[1] = INT32_MAX;
    image(LONG_IMG, 11, 5, TINT, deep.data());

    fits_close_file(f, &status);
    return status;
}

// A file to read: one written here with CFITSIO, or one of a sample set
// (support/SampleSets.h).
struct PagesFile {
    const char* name;
    const char* set;  // nullptr: written with CFITSIO by the suite
};

// GoogleTest finds this by argument lookup and uses it to show the parameter; without it a failure
// would print the struct's raw bytes.
void PrintTo(const PagesFile& f, std::ostream* out) {
    *out << (f.set != nullptr ? f.set : "Cfitsio") << "/" << f.name;
}

class ModulePages : public ::testing::TestWithParam<PagesFile> {
public:
    // Runs once for the suite, so the CFITSIO file is written a single time and the tests only
    // read it. That is also why temp_ is static.
    static void SetUpTestSuite() {
        temp_ = std::make_unique<TempDir>();
        ASSERT_FALSE(temp_->root().empty());
        ASSERT_EQ(writeMultiImageFile(temp_->path("mef-cfitsio.fits")), 0) << "CFITSIO status";
    }
    static void TearDownTestSuite() { temp_.reset(); }

protected:
    void SetUp() override { ASSERT_TRUE(module().ok()) << module().error(); }

    static std::string cfitsioPath(const std::string& file) { return temp_->path(file); }

private:
    static std::unique_ptr<TempDir> temp_;
};

std::unique_ptr<TempDir> ModulePages::temp_;

TEST_P(ModulePages, EveryPageHasCfitsiosSizeAndPixels) {
    std::string path = cfitsioPath(GetParam().name);
    if (GetParam().set != nullptr) {
        SAMPLE_SET_DIR(folder, GetParam().set);
        path = folder + "/" + GetParam().name;
    }
    const std::vector<support::CfitsioHdu> images = imageHdus(path);
    // Keeps the loop below from passing with too few pages to prove anything.
    ASSERT_GE(images.size(), 3u) << "a multi-image file";
    const auto pages = std::int32_t(images.size());

    for (std::int32_t page = 1; page <= pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const support::CfitsioHdu& image = images[std::size_t(page - 1)];

        const Info info = infoOf(path, page);
        // Stops here on failure, because the load below relies on the size in this record.
        ASSERT_EQ(info.status, kStatusOk);
        EXPECT_EQ(info.options.pageNumber, page);
        EXPECT_EQ(info.record.pageNumber, page);
        EXPECT_EQ(info.record.totalPages, pages);
        EXPECT_EQ(info.record.width, image.width());
        EXPECT_EQ(info.record.height, image.height());
        EXPECT_EQ(info.record.bitsPerPixel, image.bitpix);

        // The bitmap is built from info's answer and not from CFITSIO's, the way a host goes from
        // one call to the other.
        const Load load =
            loadOf(path, page, {info.record.width, info.record.height, info.record.bitsPerPixel, 0, 0});
        ASSERT_EQ(load.status, kStatusOk);
        EXPECT_EQ(load.pageAfter, page);
        EXPECT_TRUE(sameRows(load.rows, expectedRows(image)));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ModulePages,
                         ::testing::Values(PagesFile{"mef-astropy.fits", samples::kGenerated},
                                           PagesFile{"mef-astropy.fits", samples::kShared},
                                           PagesFile{"mef-cfitsio.fits", nullptr}),
                         [](const ::testing::TestParamInfo<PagesFile>& param) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique. "mef-cfitsio.fits" becomes "mefcfitsiofits", and the
                             // set's name in front keeps the two astropy files apart.
                             std::string name = param.param.set != nullptr ? param.param.set : "";
                             for (const char* c = param.param.name; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

class ModulePagesSamples : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Samples, ModulePagesSamples,
                         ::testing::Values(samples::kGenerated, samples::kShared),
                         [](const auto& param) { return std::string(param.param); });

TEST_P(ModulePagesSamples, EmptyPrimaryIsRefusedWhateverItsExtensions) {
    ASSERT_TRUE(module().ok()) << module().error();
    SAMPLE_SET_DIR(folder, GetParam());
    const std::string path = folder + "/test0.fits";
    // Makes sure there are plenty of image HDUs, so the refusal below cannot be due to page 2 not
    // existing.
    ASSERT_GE(imageHdus(path).size(), 5u);

    const Info info = infoOf(path, 2);
    EXPECT_EQ(info.status, kStatusNoAxes);
    EXPECT_EQ(info.record.totalPages, kUnwritten);
    EXPECT_EQ(info.options.pageNumber, 2);

    // Info gave no size, so this one is made up. It is a plausible bitmap, which leaves the file
    // as the reason for the refusal.
    const Load load = loadOf(path, 2, {40, 40, 16, 0, 0});
    EXPECT_EQ(load.status, kStatusNoAxes);
    EXPECT_TRUE(load.rows.empty());
}

TEST_P(ModulePagesSamples, TablesBehindAnEmptyPrimaryImageAreNoPages) {
    ASSERT_TRUE(module().ok()) << module().error();
    SAMPLE_SET_DIR(folder, GetParam());
    const std::string path = folder + "/zerowidth.fits";
    const std::vector<support::CfitsioHdu> images = imageHdus(path);
    ASSERT_EQ(images.size(), 1u);

    // Page 3 is asked for although there is one image. The call succeeds, the page number falls
    // back to 1 in both structures, and totalPages is not written.
    const Info info = infoOf(path, 3);
    ASSERT_EQ(info.status, kStatusOk);
    EXPECT_EQ(info.options.pageNumber, 1);
    EXPECT_EQ(info.record.pageNumber, 1);
    EXPECT_EQ(info.record.totalPages, kUnwritten);
    EXPECT_EQ(info.record.width, images[0].width());
    EXPECT_EQ(info.record.height, 0);
    EXPECT_EQ(info.record.bitsPerPixel, 8);

    // The bitmap claims one pixel, yet no row may arrive: the file's height of 0 decides, and the
    // load still counts as a success.
    const Load load = loadOf(path, 3, {1, 1, 8, 0, 0});
    EXPECT_EQ(load.status, kStatusOk);
    EXPECT_EQ(load.pageAfter, 1);
    EXPECT_TRUE(load.rows.empty());
}

}  // namespace
