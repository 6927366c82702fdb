// fltSave through the real module and kernel on real files: the bytes
// written, what fitsverify, CFITSIO and astropy make of them, and the file
// read back through the module's own fltInfo and fltLoad.
#include "support/Cfitsio.h"
#include "support/Module.h"
#include "support/SameBytes.h"
#include "support/SaveHost.h"
#include "support/TempDir.h"

#include "host/kernel.h"

#include <fitsio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// FITS files are built of 2880-byte blocks. Header and data are each padded to a whole number of
// them, so file sizes below are multiples of this.
constexpr std::size_t kBlock = 2880;

// A host bitmap: rows at the file's depth, as FetchRows delivers them
// (16-bit samples low byte first, 32-bit pixels as four bytes).
struct Bitmap {
    std::int32_t bitsPerPixel = 8;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<Bytes> rows;

    // Length of a row without padding: 33 pixels of 32 bits take 4 * 33 = 132 bytes.
    std::size_t rowBytes() const { return static_cast<std::size_t>(bitsPerPixel / 8) * width; }
};

// byteOf gets the row and the index of a byte within it, not of a pixel. For deeper bitmaps it has
// to work out pixel and channel itself.
Bitmap makeBitmap(std::int32_t bitsPerPixel, std::int32_t width, std::int32_t height,
                  const std::function<std::uint8_t(std::int32_t, std::size_t)>& byteOf) {
    Bitmap b{bitsPerPixel, width, height, {}};
    for (std::int32_t y = 0; y < height; ++y) {
        Bytes row(b.rowBytes());
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = byteOf(y, i);
        b.rows.push_back(row);
    }
    return b;
}

// 16-bit samples spanning the whole range, 0 and 65535 included, so that
// the loader gives them back unchanged.
Bitmap fullRange16(std::int32_t width, std::int32_t height) {
    Bitmap b = makeBitmap(16, width, height, [](std::int32_t y, std::size_t i) {
        // i / 2 is the pixel, so both bytes of a pair are cut from the same sample. Pixel 1 of row
        // 1 is 1021 + 7919 = 8940, or 0x22EC, stored as EC 22.
        const std::uint32_t sample =
            (static_cast<std::uint32_t>(i / 2) * 1021u + static_cast<std::uint32_t>(y) * 7919u) & 0xFFFFu;
        return static_cast<std::uint8_t>(i % 2 == 0 ? sample : sample >> 8);
    });
    // Pins the first two pixels to 0 and 65535, because the pattern alone does not promise both
    // ends. The bitmap therefore needs at least two columns and one row.
    b.rows[0][0] = 0x00;
    b.rows[0][1] = 0x00;
    b.rows[0][2] = 0xFF;
    b.rows[0][3] = 0xFF;
    return b;
}

// ---- The host side of a save ----------------------------------------------

struct Saved {
    std::int32_t status = 0;
    int endCalls = 0;
};

// Plays the host for one save: it offers the bitmap's rows, lets the module write to path, and
// reports the status and how often the module signalled the end. Problems the host noticed fail
// the calling test even when the status is fine.
Saved saveFile(const Module& module, const std::string& path, const Bitmap& image,
               std::int32_t orientation = kOrientationFileOrder) {
    support::SaveHost host;
    host.rows = image.rows;
    // One byte more than a row, so that buffer size and row length differ and mixing them up would
    // not go unnoticed.
    host.bufferBytes = image.rowBytes() + 1;
    BitmapDescriptor bitmap{image.width, image.height, image.bitsPerPixel, orientation, 0};
    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = image.bitsPerPixel;
    host.attach(request);
    const std::int32_t status = module.save(&request);
    EXPECT_THAT(host.problems, ::testing::IsEmpty());
    return {status, static_cast<int>(host.count(support::SaveCallKind::End))};
}

// ---- Expectations, from the format alone ------------------------------------------

// One stored sample per pixel, as a signed value: 8-bit bytes, 16-bit
// s - 32768 (no BZERO), 32-bit 11 b0 + 59 b1 + 30 b2.
std::vector<long> storedValues(const Bitmap& image, std::int32_t orientation = kOrientationFileOrder) {
    std::vector<long> out;
    for (std::int32_t j = 0; j < image.height; ++j) {
        // j counts rows in the file and y rows in the host's bitmap. With file order they agree;
        // otherwise the picture is flipped, so for a height of 7 the file's row 0 is the host's
        // row 6.
        const std::int32_t y = orientation == kOrientationFileOrder ? j : image.height - 1 - j;
        const Bytes& row = image.rows[static_cast<std::size_t>(y)];
        for (std::int32_t x = 0; x < image.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(x) * (image.bitsPerPixel / 8);
            if (image.bitsPerPixel == 8) out.push_back(row[i]);
            // Low byte first: FF FF is 65535 and becomes 32767, while 00 00 becomes -32768, so the
            // full range just fits a signed 16-bit sample.
            if (image.bitsPerPixel == 16) out.push_back(long{row[i]} + 256L * row[i + 1] - 32768L);
            // The weights add up to 100, so a grey pixel of level 10 is stored as 1000 and white
            // as 25500. The fourth byte has no part in it.
            if (image.bitsPerPixel == 32) out.push_back(11L * row[i] + 59L * row[i + 1] + 30L * row[i + 2]);
        }
    }
    return out;
}

// Header records are exactly 80 characters, filled with spaces. Longer text would be cut off
// without notice.
std::string card(const std::string& text) {
    std::string out = text;
    out.resize(80, ' ');
    return out;
}

// Builds the whole file independently of the module: one header block, then the stored values,
// then zero padding. A byte-for-byte comparison with it covers layout as well as values.
Bytes expectedFile(const Bitmap& image, std::int32_t orientation = kOrientationFileOrder) {
    // Padded to two characters so that the value ends in column 30 as the fixed format wants. The
    // axis lengths below start right after "= " instead, which is what fitsverify objects to.
    const std::string bitpix = image.bitsPerPixel == 8 ? " 8" : std::to_string(image.bitsPerPixel);
    std::string header =
        card("SIMPLE  =                    T") + card("BITPIX  =                   " + bitpix) +
        card("NAXIS   =                    2") + card("NAXIS1  = " + std::to_string(image.width)) +
        card("NAXIS2  = " + std::to_string(image.height)) + card("END");
    // Six cards are 480 bytes; spaces fill the rest of the block, so the data starts at byte 2880.
    header.resize(kBlock, ' ');
    Bytes out(header.begin(), header.end());
    const int bytes = image.bitsPerPixel / 8;
    for (const long v : storedValues(image, orientation)) {
        // Converting to unsigned yields the two's complement bits, so shifting negative values is
        // well defined: -32768 becomes 0xFFFF8000, whose low two bytes are 80 00.
        const auto bits = static_cast<std::uint32_t>(v);
        // FITS stores the most significant byte first, the reverse of the host's 16-bit rows.
        for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    // Rounds up to whole blocks. The 67 x 45 picture has 3015 data bytes, 5895 with the header,
    // and grows to 8640.
    out.resize((out.size() + kBlock - 1) / kBlock * kBlock, 0);
    return out;
}

using support::sameBytes;

// Binary mode keeps the bytes untranslated. A file that cannot be opened gives an empty result,
// which then fails the comparison.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Independent readers ------------------------------------------------------

std::string shellQuote(const std::string& text) {
    // Nothing is special to the shell inside single quotes except the quote itself, which is
    // written by closing, adding an escaped quote and reopening: a'b becomes 'a'\''b'.
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and returns its standard output and error together.
std::string run(const std::string& command, int* exitCode) {
    // If the command cannot be started, the result is empty and exitCode is left as it was, so
    // callers should preset it to a failure.
    std::string out;
    if (std::FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) != 0;) out.append(chunk, got);
        // This is the wait status from pclose, not the plain exit code; only its being 0, meaning
        // success, is relied on.
        const int status = pclose(pipe);
        if (exitCode != nullptr) *exitCode = status;
    }
    return out;
}

struct Image {
    int bitpix = 0;
    long width = 0;
    long height = 0;
    std::vector<long> values;  // first row of the file first
};

// The primary array as CFITSIO reads it: the stored values.
Image readWithCfitsio(const std::string& path, int* status) {
    const support::CfitsioFile file = support::readWithCfitsio(path, support::CfitsioSamples::kRead, 1);
    *status = file.status;
    Image image;
    // Without a single HDU the image stays zeroed, and the caller learns the reason from status.
    if (file.hdus.empty()) return image;
    const support::CfitsioHdu& primary = file.hdus[0];
    image.bitpix = primary.bitpix;
    image.width = primary.width();
    image.height = primary.height();
    image.values.assign(primary.samples.begin(), primary.samples.end());
    return image;
}

// Prints two tagged lines for the parser below. Astropy's shape is rows first, so shape[1] is the
// width, and ravel lists the values row by row like storedValues.
Image readWithAstropy(const std::string& path) {
    const std::string script =
        "import sys\n"
        "from astropy.io import fits\n"
        "with fits.open(sys.argv[1]) as f:\n"
        "    h = f[0]\n"
        "    d = h.data\n"
        "    print('IMAGE', h.header['BITPIX'], d.shape[1], d.shape[0])\n"
        "    print('VALUES', ' '.join(str(int(v)) for v in d.ravel()))\n";
    int exitCode = -1;
    const std::string out =
        run(std::string(FITSFILTER_SYSTEM_PYTHON) + " -c " + shellQuote(script) + " " + shellQuote(path),
            &exitCode);
    Image image;
    std::istringstream lines(out);
    // Only the tagged lines count. Since run mixes in standard error, warnings from Python may
    // stand between them and are passed over.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "IMAGE") words >> image.bitpix >> image.width >> image.height;
        if (tag == "VALUES") {
            for (long v; words >> v;) image.values.push_back(v);
        }
    }
    EXPECT_EQ(exitCode, 0) << out;
    return image;
}

// The rows fltLoad delivers for page 1, and what fltInfo reports first.
struct Loaded {
    std::int32_t infoStatus = 0;
    InfoRecord info{};
    std::int32_t loadStatus = 0;
    std::vector<Bytes> rows;
};

// The vector of rows arrives in the last argument here, matching the fourth field of the request
// in loadBack.
std::int32_t collectRow(std::uintptr_t, BitmapDescriptor* bitmap, std::uint8_t* rowData, std::uint32_t,
                        std::int32_t rowIndex, std::int32_t, std::uintptr_t userData) {
    auto& rows = *reinterpret_cast<std::vector<Bytes>*>(userData);
    const std::size_t rowBytes = static_cast<std::size_t>(bitmap->bitsPerPixel / 8) * bitmap->width;
    // Rows have to come in order without gaps or repeats: the index must equal the number already
    // stored. Otherwise nothing is kept and the module gets a failure status.
    if (rowIndex != static_cast<std::int32_t>(rows.size())) return -999;
    rows.emplace_back(rowData, rowData + rowBytes);
    return kStatusOk;
}

// Info has to come before load, because the bitmap handed to load is made from the size and depth
// that info reports.
Loaded loadBack(const Module& module, const std::string& path) {
    Loaded out;
    ReadOptions options{0, 0, 1};
    const std::int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    EXPECT_NE(handle, -1);
    InfoRequest info{handle, &out.info, &options};
    out.infoStatus = module.info(&info);
    // Load is given the path instead of this handle, so the handle can be closed first.
    kernelClose(handle);

    BitmapDescriptor bitmap{out.info.width, out.info.height, out.info.bitsPerPixel, 0, 0};
    LoadRequest load{path.c_str(), &bitmap, &collectRow, reinterpret_cast<std::uintptr_t>(&out.rows), 0,
                     &options};
    out.loadStatus = module.load(&load);
    return out;
}

// ---- Tests ----------------------------------------------------------------------

class ModuleSave : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.ok()) << module_.error();
        ASSERT_FALSE(dir_.root().empty());
    }

    // GoogleTest creates a fixture per test, so each test has its own module object and its own
    // directory.
    Module module_{FITSFILTER_MODULE_PATH};
    TempDir dir_;
};

struct Picture {
    const char* name;
    Bitmap image;
    std::int32_t orientation;
};

// One list for all tests, covering each depth and both row orders. In the bottom-up picture rows
// start 40 apart (0, 40, 80 and so on), so a missing flip changes the bytes.
std::vector<Picture> pictures() {
    return {
        {"8-bit 67 x 45",
         makeBitmap(8, 67, 45,
                    [](std::int32_t y, std::size_t i) { return static_cast<std::uint8_t>(i * 7 + y * 13); }),
         kOrientationFileOrder},
        {"8-bit bottom-up 30 x 7",
         makeBitmap(8, 30, 7,
                    [](std::int32_t y, std::size_t i) { return static_cast<std::uint8_t>(i + 40 * y); }),
         0},
        {"16-bit 64 x 48", fullRange16(64, 48), kOrientationFileOrder},
        // Grey pixels (b0 = b1 = b2) and coloured ones; b3 varies and is ignored.
        {"32-bit 33 x 20",
         makeBitmap(32, 33, 20,
                    [](std::int32_t y, std::size_t i) {
                        const std::size_t x = i / 4;
                        if (i % 4 == 3) return static_cast<std::uint8_t>(x * 31 + y);
                        // The channel is not used, so the first three bytes are equal and the
                        // pixel is grey.
                        if (x % 2 == 0) return static_cast<std::uint8_t>(x * 5 + y * 3);
                        // Channels lie 90 apart, so swapped weights would show. Pixel 1 of row 0
                        // is 0, 90, 180 and is stored as 59 * 90 + 30 * 180 = 10710.
                        return static_cast<std::uint8_t>((i % 4) * 90 + y * 7);
                    }),
         kOrientationFileOrder},
    };
}

TEST_F(ModuleSave, WritesTheExpectedBytesThatCfitsioReads) {
    for (const Picture& p : pictures()) {
        SCOPED_TRACE(p.name);
        // The name is the same for each picture, so every save after the first also replaces an
        // existing file.
        const std::string path = dir_.path("picture.fits");
        const Saved saved = saveFile(module_, path, p.image, p.orientation);
        ASSERT_EQ(saved.status, kStatusOk);
        EXPECT_EQ(saved.endCalls, 1);
        EXPECT_TRUE(sameBytes(readFile(path), expectedFile(p.image, p.orientation)));

        int status = 0;
        const Image read = readWithCfitsio(path, &status);
        ASSERT_EQ(status, 0) << "CFITSIO refuses the file";
        EXPECT_EQ(read.bitpix, p.image.bitsPerPixel);
        EXPECT_EQ(read.width, p.image.width);
        EXPECT_EQ(read.height, p.image.height);
        EXPECT_EQ(read.values, storedValues(p.image, p.orientation));
    }
}

TEST_F(ModuleSave, FitsverifyFindsOnlyTheLeftJustifiedAxisLengths) {
    if (std::string(FITSFILTER_FITSVERIFY).empty()) GTEST_SKIP() << "fitsverify is not installed";
    for (const Picture& p : pictures()) {
        SCOPED_TRACE(p.name);
        const std::string path = dir_.path("verify.fits");
        ASSERT_EQ(saveFile(module_, path, p.image, p.orientation).status, kStatusOk);
        // The exit status is ignored because errors are expected; the text of the report decides.
        const std::string report = run(std::string(FITSFILTER_FITSVERIFY) + " " + shellQuote(path), nullptr);
        std::vector<std::string> errors;
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("*** Error") == std::string::npos) continue;
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            errors.push_back(line);
        }
        // ElementsAre fixes number and order, so a third error fails the test, and so does the
        // disappearance of either of these two.
        EXPECT_THAT(errors,
                    ElementsAre(HasSubstr("NAXIS1   mandatory keyword is not in integer fixed format"),
                                HasSubstr("NAXIS2   mandatory keyword is not in integer fixed format")))
            << report;
        EXPECT_THAT(report, HasSubstr("0 warning(s) and 2 error(s)")) << report;
    }
}

TEST_F(ModuleSave, AstropyReadsTheSameValues) {
    if (std::string(FITSFILTER_SYSTEM_PYTHON).empty()) GTEST_SKIP() << "no system Python with astropy";
    for (const Picture& p : pictures()) {
        SCOPED_TRACE(p.name);
        const std::string path = dir_.path("astropy.fits");
        ASSERT_EQ(saveFile(module_, path, p.image, p.orientation).status, kStatusOk);
        const Image read = readWithAstropy(path);
        EXPECT_EQ(read.bitpix, p.image.bitsPerPixel);
        EXPECT_EQ(read.width, p.image.width);
        EXPECT_EQ(read.height, p.image.height);
        EXPECT_EQ(read.values, storedValues(p.image, p.orientation));
    }
}

TEST_F(ModuleSave, LoadsBackThroughTheModule) {
    const std::vector<Picture> all = pictures();
    for (const Picture& p : all) {
        SCOPED_TRACE(p.name);
        const std::string path = dir_.path("round.fits");
        // No orientation is passed, so even the bottom-up picture is saved in file order and its
        // rows can be compared directly.
        ASSERT_EQ(saveFile(module_, path, p.image).status, kStatusOk);
        const Loaded loaded = loadBack(module_, path);
        ASSERT_EQ(loaded.infoStatus, kStatusOk);
        EXPECT_EQ(loaded.info.formatCode, kFormatFits);
        EXPECT_EQ(loaded.info.width, p.image.width);
        EXPECT_EQ(loaded.info.height, p.image.height);
        EXPECT_EQ(loaded.info.bitsPerPixel, p.image.bitsPerPixel);
        ASSERT_EQ(loaded.loadStatus, kStatusOk);
        ASSERT_EQ(loaded.rows.size(), static_cast<std::size_t>(p.image.height));
        // 32-bit pages come back as grey levels of the page's range, not as
        // the host's pixels; 8-bit rows and 16-bit rows of a full range
        // come back as they were.
        if (p.image.bitsPerPixel != 32) {
            EXPECT_EQ(loaded.rows, p.image.rows);
        }
    }
}

TEST_F(ModuleSave, SavingOverALongerFileLeavesNoTraceOfIt) {
    const std::string path = dir_.path("old.fits");
    {
        // The inner block closes the stream, which gets all 28923 bytes onto disk before the
        // module opens the same path.
        std::ofstream old(path, std::ios::binary);
        const std::string garbage(10 * kBlock + 123, '\xAB');
        old << garbage;
    }
    const Bitmap image = fullRange16(5, 3);
    const Saved saved = saveFile(module_, path, image);
    ASSERT_EQ(saved.status, kStatusOk);
    EXPECT_EQ(saved.endCalls, 1);
    const Bytes file = readFile(path);
    // 5 * 3 samples of two bytes are 30 bytes, padded to one block after the header block.
    // Leftovers of the old file would make it longer.
    EXPECT_EQ(file.size(), 2 * kBlock);
    EXPECT_TRUE(sameBytes(file, expectedFile(image)));
    int status = 0;
    EXPECT_EQ(readWithCfitsio(path, &status).values, storedValues(image));
    EXPECT_EQ(status, 0);
}

TEST_F(ModuleSave, UncreatableFileEndsTheSaveAndCreatesNothing) {
    const Bitmap image = fullRange16(5, 3);
    // Two ways to fail: a file whose parent directories do not exist, and a path that is itself a
    // directory.
    for (const std::string& path : {dir_.path("missing/dir/x.fits"), dir_.root()}) {
        SCOPED_TRACE(path);
        const Saved saved = saveFile(module_, path, image);
        EXPECT_EQ(saved.status, kStatusCreateFailed);
        // The host must hear of the end exactly once even when no file could be created.
        EXPECT_EQ(saved.endCalls, 1);
    }
    std::error_code ignored;
    // The module must not create the missing directories on its own. The error_code overload keeps
    // a failed lookup from throwing.
    EXPECT_FALSE(std::filesystem::exists(dir_.path("missing"), ignored));
}

}  // namespace
