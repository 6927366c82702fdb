// End-to-end tests of the fitsfilter program: the built binary run on real
// files, its JSON output, its conversions checked against libpng and
// CFITSIO, and its promise never to leave half a file behind.
//
// Built with the program only (FITSFILTER_BUILD_TOOLS), which gives the
// test its path and libpng.
#include "e2e/tool/Pictures.h"
#include "e2e/tool/ToolRunner.h"
#include "support/Cfitsio.h"
#include "support/FitsBuilder.h"
#include "support/SampleSets.h"
#include "fitshost/base/Errors.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using tooltest::Picture;
using tooltest::readBytes;
using tooltest::runTool;
using tooltest::TempDir;
using tooltest::writeBytes;
using Bytes = std::vector<std::uint8_t>;

// The stored pixels of one HDU as CFITSIO reads them, first row of the file
// first (the files here carry no BZERO, so these are their values too).
struct FitsImage {
    // BITPIX as the file stores it: 8, 16 or 32 in the images these tests read back.
    int bitpix = 0;
    long width = 0;
    long height = 0;
    // Row by row without padding, so column x of file row r is at r * width + x.
    std::vector<long> values;
};

// hdu counts from 1 for the primary and counts tables as well, so it is not the page number of the
// program: the third image of threePages() is HDU 4 but page 3. A file that cannot be read throws,
// which fails the test instead of letting it compare against an empty image.
FitsImage readWithCfitsio(const std::string& path, int hdu = 1) {
    const support::CfitsioFile file = support::readWithCfitsio(path, support::CfitsioSamples::kRead, hdu);
    // The size check has to come before the lookup at hdu - 1, since a file may open cleanly and
    // still have fewer HDUs than asked for.
    if (file.status != 0 || static_cast<int>(file.hdus.size()) < hdu)
        throw std::runtime_error("CFITSIO cannot read " + path + ": status " + std::to_string(file.status));
    const support::CfitsioHdu& read = file.hdus[static_cast<std::size_t>(hdu - 1)];
    return {read.bitpix, read.width(), read.height(),
            std::vector<long>(read.samples.begin(), read.samples.end())};
}

// A three-page file: 8-bit 3x2 primary, 32-bit 4x1 image, a table that is
// stepped over, 16-bit 2x2 image.
Bytes threePages() {
    // The three depths cover the three ways a page is delivered: 8-bit samples as they are, 32-bit
    // samples mapped onto 0..255, and 16-bit samples offset by 32768. Several tests below spell
    // out the resulting bytes, so changing a value or a size here means changing their
    // expectations too.
    return fits::join(
        {fits::simpleImage(8, 3, 2, {1, 2, 3, 4, 5, 6}, true), fits::imageExtension(32, 4, 1, {-5, 0, 5, 10}),
         fits::binTableExtension(2, {1, 2, 3, 4}), fits::imageExtension(16, 2, 2, {-30000, 0, 100, 30000})});
}

// The text fills one whole FITS block of 2880 bytes, so the file is refused for what it says
// (status -9) and not for being too short, which is status -7.
Bytes notFits() {
    Bytes b(2880, ' ');
    const std::string text = "This is a text file, not an image.";
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

// Takes its own copy, so a caller can go on using the whole file. The size should be below the
// current one, because resize would otherwise append zero bytes.
Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// With exceptions turned off, text that is not JSON gives a discarded value whose is_object() is
// false. A test can then fail with the program's output in its message instead of a parse
// exception.
json parseJson(const std::string& text) { return json::parse(text, nullptr, false); }

// A picture worth round-tripping: a gradient with a bright spot, so that a
// flipped or shifted row shows.
Picture testPicture(int width, int height, int channels) {
    // Samples are interleaved by channel, top row first. In row 1 the neighbours x = 2 and x = 4
    // have 27 and 41 in channel 0, while the spot at x = 3 has 21 + 13 + 200 = 234. Its channel 1
    // wraps round: 284 % 256 = 28.
    Picture p{width, height, channels, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                p.samples.push_back(static_cast<std::uint8_t>(
                    (x * 7 + y * 13 + c * 50 + (x == 3 && y == 1 ? 200 : 0)) % 256));
    return p;
}

// GoogleTest builds a new fixture object for each test, so the files one test writes go through
// its own TempDir.
class ToolTest : public ::testing::Test {
protected:
    // Returns the full path, so that a file can be made and named in an argument list in one step.
    std::string file(const std::string& name, const Bytes& bytes) {
        const std::string path = dir / name;
        writeBytes(path, bytes);
        return path;
    }
    tooltest::Run run(const std::vector<std::string>& args) { return runTool(args, dir.path()); }

    TempDir dir;
};

TEST_F(ToolTest, InfoJsonOnGoodClampedRefusedAndTruncatedFiles) {
    const std::string good16 =
        file("good16.fits", fits::simpleImage(16, 5, 3, std::vector<std::int64_t>(15, 7)));
    const std::string pages = file("pages.fits", threePages());
    const std::string text = file("text.fits", notFits());
    const std::string floating = file("float.fits", fits::simpleImage(-32, 2, 2, {0, 0, 0, 0}));
    // Header cards are 80 bytes long, so 200 bytes end in the middle of the third card and the END
    // card is not reached.
    const std::string header =
        file("header.fits", cut(fits::simpleImage(8, 4, 3, std::vector<std::int64_t>(12, 1)), 200));
    const std::string empty = file("empty.fits", {});

    // A negative axis: described as the filter describes it (its byteSize
    // from the width's bit pattern), marked as a page no bitmap can hold.
    const std::string negative = file("negative.fits", fits::Builder()
                                                           .card("SIMPLE", true)
                                                           .card("BITPIX", 8)
                                                           .card("NAXIS", 2)
                                                           .card("NAXIS1", -10)
                                                           .card("NAXIS2", 5)
                                                           .end()
                                                           .data(std::vector<std::uint8_t>(2880, 0)));

    // Describes a loadable page. The fixed members are the same for every page in this test.
    // Colour order goes with depth in the calls below: 0 for 8 bits, 1 for 32 and 2 for 16.
    auto ok = [](int w, int h, int bits, std::uint64_t size, int colorOrder, int page, int total) {
        return json{{"status", 1},         {"formatCode", 295},        {"width", w},
                    {"height", h},         {"bitsPerPixel", bits},     {"byteSize", size},
                    {"orientation", 4},    {"colorOrder", colorOrder}, {"pageNumber", page},
                    {"totalPages", total}, {"loadable", true},         {"source", "as-is"}};
    };
    // Rows of 2^32 - 10 bytes padded to 4, five of them.
    json notLoadable = ok(-10, 5, 8, 21474836440, 0, 1, 1);
    // 4294967286 bytes pad to 4294967288, and five such rows make 21474836440, which needs more
    // than 32 bits. The page is still described with status 1 and exit code 0; what sets it apart
    // is loadable and the reason beside it.
    notLoadable["loadable"] = false;
    notLoadable["notLoadable"] = "NAXIS1 = -10: an axis cannot be negative";
    // A status of 1 selects the comparison with expected; another value selects the check of
    // status and errorWord, and expected is then left unused.
    struct Case {
        std::vector<std::string> args;
        json expected;   // the whole object on success
        int status = 1;  // on failure: the status and a word of the message
        std::string errorWord;
    };
    // Page numbers outside the file are clamped: 0 and -2 give page 1, and 9 gives page 3 of 3.
    // The value -2 is given both as a separate argument and after an equals sign, since the
    // separate form could be mistaken for an option. The sizes follow from padded rows: 3 bytes
    // pad to 4 and two rows make 8, four 32-bit pixels make 16, and two rows of two 16-bit pixels
    // make 8.
    const std::vector<Case> cases = {
        // 16-bit width 5: rows of 10 bytes padded to 12.
        {{"info", good16, "--json"}, ok(5, 3, 16, 36, 2, 1, 1), 1, ""},
        {{"info", good16, "--page", "0", "--json"}, ok(5, 3, 16, 36, 2, 1, 1), 1, ""},
        {{"info", pages, "--json"}, ok(3, 2, 8, 8, 0, 1, 3), 1, ""},
        {{"info", pages, "--page", "2", "--json"}, ok(4, 1, 32, 16, 1, 2, 3), 1, ""},
        {{"info", pages, "--page", "9", "--json"}, ok(2, 2, 16, 8, 2, 3, 3), 1, ""},
        {{"info", pages, "--page", "-2", "--json"}, ok(3, 2, 8, 8, 0, 1, 3), 1, ""},
        {{"info", pages, "--page=-2", "--json"}, ok(3, 2, 8, 8, 0, 1, 3), 1, ""},
        {{"info", negative, "--json"}, notLoadable, 1, ""},
        {{"info", text, "--json"}, {}, -9, "SIMPLE = T"},
        {{"info", floating, "--json", "--as-is"}, {}, -27, "BITPIX -32 (floating point)"},
        {{"info", header, "--json"}, {}, -7, "END"},
        {{"info", empty, "--json"}, {}, -7, "shorter than one"},
        {{"info", dir / "missing.fits", "--json"}, {}, -10, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(c.args);
        const json j = parseJson(r.out);
        // Stops here if the output is no object, because the lookups below need one. Failures are
        // checked by the same rule: with --json they too are reported as an object on standard
        // output.
        ASSERT_TRUE(j.is_object()) << r.out << r.err;
        if (c.status == 1) {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(j, c.expected);
            // The keys come in the documented order.
            std::vector<std::string> keys;
            // The plain json type sorts its keys by name, so the order in which the program wrote
            // them can be seen only through ordered_json.
            const auto ordered = nlohmann::ordered_json::parse(r.out);
            for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
            std::vector<std::string> documented{"status",       "formatCode", "width",       "height",
                                                "bitsPerPixel", "byteSize",   "orientation", "colorOrder",
                                                "pageNumber",   "totalPages", "loadable"};
            // The reason stands between loadable and source, and is present just for a page that
            // cannot be loaded.
            if (c.expected.contains("notLoadable")) documented.push_back("notLoadable");
            documented.push_back("source");
            EXPECT_EQ(keys, documented);
        } else {
            EXPECT_NE(r.exitCode, 0);
            // A failure carries two members, status and error, and no half-filled description of a
            // page.
            EXPECT_EQ(j.size(), 2u);
            // The default of 0 matches none of the expected failure statuses, so a missing member
            // fails the check as well.
            EXPECT_EQ(j.value("status", 0), c.status);
            const std::string error = j.value("error", "");
            EXPECT_NE(error.find(c.errorWord), std::string::npos) << error;
            EXPECT_NE(error.find("status " + std::to_string(c.status)), std::string::npos) << error;
        }
    }
}

// Adds a parameter to the fixture, so that a TEST_P runs once for each sample set listed below.
class ToolSamples : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// The set's own string becomes the end of the test name. GoogleTest accepts letters, digits and
// underscores there and wants the names to differ, which a new set has to respect.
INSTANTIATE_TEST_SUITE_P(Samples, ToolSamples, ::testing::Values(samples::kGenerated, samples::kShared),
                         [](const auto& param) { return std::string(param.param); });

TEST_P(ToolSamples, InfoAgreesWithCfitsioOnFilesWrittenByOtherSoftware) {
    SAMPLE_SET_DIR(folder, GetParam());
    // mef-astropy.fits: image HDUs 1, 2 and 4 (3 is a table) are pages 1-3.
    const std::string mef = folder + "/mef-astropy.fits";
    const int hdus[] = {1, 2, 4};
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        // Pages count from 1 and the array from 0. Page 3 reads HDU 4, so a program that counted
        // the table as a page would disagree with CFITSIO here.
        const FitsImage oracle = readWithCfitsio(mef, hdus[page - 1]);
        const auto r = run({"info", mef, "--page", std::to_string(page), "--json"});
        const json j = parseJson(r.out);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(j["width"], oracle.width);
        EXPECT_EQ(j["height"], oracle.height);
        EXPECT_EQ(j["bitsPerPixel"], oracle.bitpix);
        EXPECT_EQ(j["totalPages"], 3);
    }
    // Without --page the human listing names every page.
    const auto r = run({"info", mef});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("3 pages"), std::string::npos) << r.out;
    // This is the image in HDU 4 again, now in the listing for people. The size and depth are
    // written out, so they must be changed along with the sample.
    EXPECT_NE(r.out.find("page 3: 33 x 20, 32 bits"), std::string::npos) << r.out;
}

// Here page n is compared with HDU n directly, which holds as long as the first three HDUs of the
// sample are all images. A table put between them would need a mapping like the one in the test
// above.
TEST_F(ToolTest, ShippedSampleConvertsPageByPage) {
    const std::string sample = FITSFILTER_SAMPLE_FILE;
    const auto r = run({"convert", sample, dir / "sample.png", "--all-pages"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const FitsImage oracle = readWithCfitsio(sample, page);
        // With --all-pages the page number goes in front of the extension: sample.png becomes
        // sample-1.png, sample-2.png and sample-3.png.
        const Picture p = tooltest::readPng(dir / ("sample-" + std::to_string(page) + ".png"));
        EXPECT_EQ(p.width, oracle.width);
        EXPECT_EQ(p.height, oracle.height);
    }
    // Keeps the sample below 1 MiB (1048576 bytes).
    EXPECT_LT(std::filesystem::file_size(sample), 1u << 20);
}

TEST_F(ToolTest, LoadRawWritesEveryDeliveredRowAndReportsTheLoader) {
    const std::string pages = file("pages.fits", threePages());
    // 8-bit 4x3 file cut inside its third row: two rows are delivered.
    const Bytes whole = fits::simpleImage(8, 4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // This makes 2889 bytes: the header block of 2880, two complete rows of four, and a single
    // byte of the third row.
    const std::string truncated = file("truncated.fits", cut(whole, 2880 + 4 * 2 + 1));
    const std::string text = file("text.fits", notFits());

    // raw is the expected content of the file named after --raw, and expected is the complete JSON
    // object, so an extra member fails the test too.
    struct Case {
        std::vector<std::string> args;
        json expected;
        Bytes raw;
    };
    // 16-bit page: range 60000 is not scaled, each sample s is delivered as
    // s + 32768 in native order. 32-bit page: -5..10 mapped onto 0..255,
    // each level repeated in three bytes.
    auto le16 = [](std::uint16_t v) {
        // Low byte first. The sample 100 is delivered as 32868, or 0x8064, and is written as 64
        // 80; -30000 becomes 2768, or 0x0AD0, and is written as D0 0A.
        return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    };
    Bytes page3;
    for (std::int32_t s : {-30000, 0, 100, 30000}) {
        const Bytes b = le16(static_cast<std::uint16_t>(s + 32768));
        page3.insert(page3.end(), b.begin(), b.end());
    }
    // The raw file holds rows without padding: page 1 gives 3 bytes a row although its byteSize
    // counts 4. On page 2 the range is 15, so 0 becomes 5 * 255 / 15 = 85 and 5 becomes 170, with
    // the fourth byte of each pixel left 0. Page 7 is clamped to 3.
    const std::vector<Case> cases = {
        {{"load", pages, "--raw", dir / "p1.bin", "--json"},
         {{"status", 1}, {"pageNumber", 1}, {"rows", 2}, {"orientation", 4}, {"colorOrder", 0}},
         {1, 2, 3, 4, 5, 6}},
        {{"load", pages, "--page", "7", "--raw", dir / "p3.bin", "--json"},
         {{"status", 1}, {"pageNumber", 3}, {"rows", 2}, {"orientation", 4}, {"colorOrder", 2}},
         page3},
        {{"load", pages, "--page=2", "--raw", dir / "p2.bin", "--json"},
         {{"status", 1}, {"pageNumber", 2}, {"rows", 1}, {"orientation", 4}, {"colorOrder", 1}},
         {0, 0, 0, 0, 85, 85, 85, 0, 170, 170, 170, 0, 255, 255, 255, 0}},
        // The filter's delivery of a page cut short: the program's own
        // pages leave it out.
        {{"load", "--as-is", truncated, "--raw", dir / "t.bin", "--json"},
         {{"status", -7}, {"pageNumber", 1}, {"rows", 2}, {"orientation", 4}, {"colorOrder", 0}},
         {1, 2, 3, 4, 5, 6, 7, 8}},
        // Refused by fltInfo: the loader still runs and its status is shown.
        {{"load", text, "--raw", dir / "x.bin", "--json"},
         {{"status", -9}, {"pageNumber", 1}, {"rows", 0}, {"orientation", 0}, {"colorOrder", 0}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(parseJson(r.out), c.expected) << r.out << r.err;
        // Compares two truth values: the exit code is 0 exactly when the status is 1. The
        // truncated file therefore fails even though two rows were delivered.
        EXPECT_EQ(r.exitCode == 0, c.expected["status"] == 1);
        // The path is found by its place, just before the final --json, so a new case has to end
        // with those two arguments.
        EXPECT_EQ(readBytes(c.args[c.args.size() - 2]), c.raw);
    }
}

TEST_F(ToolTest, EightBitPngSurvivesTheTripThroughFits) {
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        const Picture picture = testPicture(9, 5, channels);
        tooltest::writePng(dir / "in.png", picture);
        auto r = run({"convert", dir / "in.png", dir / "mid.fits"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const FitsImage stored = readWithCfitsio(dir / "mid.fits");
        ASSERT_EQ(stored.width, 9);
        ASSERT_EQ(stored.height, 5);
        // The bottom row of the picture is the first row of the file.
        const auto fileRow = [&](int y) { return 4 - y; };
        if (channels == 1) {
            EXPECT_EQ(stored.bitpix, 8);
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 9; ++x)
                    ASSERT_EQ(stored.values[fileRow(y) * 9 + x], picture.at(x, y)) << x << "," << y;
            // Only the grey picture can make the return trip and compare equal. From the colour
            // one the file keeps a single grey value per pixel, so the three channels cannot be
            // recovered.
            r = run({"convert", dir / "mid.fits", dir / "out.png"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(tooltest::readPng(dir / "out.png"), picture);
        } else {
            // Colour is saved at 32 bits as 100 x grey of blue, green, red.
            EXPECT_EQ(stored.bitpix, 32);
            // The weights add up to 100. The pixel at 0,0 has the channels 0, 50 and 100, which
            // gives 30 * 0 + 59 * 50 + 11 * 100 = 4050. The weights differ, so swapped red and
            // blue channels would show.
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 9; ++x)
                    ASSERT_EQ(stored.values[fileRow(y) * 9 + x],
                              30 * picture.at(x, y, 0) + 59 * picture.at(x, y, 1) + 11 * picture.at(x, y, 2));
        }
    }
}

TEST_F(ToolTest, SixteenBitPgmSurvivesTheTripThroughFits) {
    std::vector<std::uint16_t> samples;
    // The largest product is 27 * 2341 = 63207, so the cast loses nothing.
    for (int i = 0; i < 7 * 4; ++i) samples.push_back(static_cast<std::uint16_t>(i * 2341));
    // Both ends of the unsigned range are put in, because they must map onto the ends of the
    // signed 16-bit samples that the file stores.
    samples[3] = 0;
    samples[5] = 65535;
    const Bytes pgm = tooltest::pgm16(7, 4, samples);
    writeBytes(dir / "in.pgm", pgm);
    auto r = run({"convert", dir / "in.pgm", dir / "mid.fits"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readWithCfitsio(dir / "mid.fits").bitpix, 16);
    r = run({"convert", dir / "mid.fits", dir / "out.pgm"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The files are compared byte by byte, header included, so pgm16 and the program must lay out
    // the PGM header alike.
    EXPECT_EQ(readBytes(dir / "out.pgm"), pgm);
}

TEST_F(ToolTest, FirstFileRowBecomesTheBottomRowOfThePicture) {
    // The tens digit is the file row and the units digit the column: 31 is the second pixel of the
    // third row. A flip of the rows and a mirrored row thus give different results. The values
    // also come out unstretched, though they cover just 10 to 31.
    const std::string in = file("rows.fits", fits::simpleImage(8, 2, 3, {10, 11, 20, 21, 30, 31}));
    for (const char* ext : {".pgm", ".png"}) {
        SCOPED_TRACE(ext);
        const std::string out = dir / (std::string("rows") + ext);
        const auto r = run({"convert", in, out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Picture p =
            std::string(ext) == ".pgm" ? tooltest::parsePgm8(readBytes(out)) : tooltest::readPng(out);
        EXPECT_EQ(p.samples, (Bytes{30, 31, 20, 21, 10, 11}));
    }
}

TEST_F(ToolTest, SixteenBitPagesBecomeSixteenBitPngs) {
    // Range 40000: the loader offsets each sample by 32768.
    const std::string in = file("wide.fits", fits::simpleImage(16, 3, 2, {-20000, 0, 20000, 1, 2, 3}));
    const auto r = run({"convert", in, dir / "wide.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int width = 0, height = 0;
    const auto samples = tooltest::readPng16(dir / "wide.png", width, height);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    // The second file row (1, 2, 3) comes first, as the top of the picture. Below it stand -20000
    // + 32768 = 12768, then 32768 and 52768.
    EXPECT_EQ(samples, (std::vector<std::uint16_t>{32769, 32770, 32771, 12768, 32768, 52768}));

    // And back: the 16-bit PNG reader gives the same samples, so the file
    // stores what it stored before. Every delivered sample has differing
    // high and low bytes, so a byte order slip on either side shows.
    ASSERT_EQ(run({"convert", dir / "wide.png", dir / "back.fits"}).exitCode, 0);
    const FitsImage back = readWithCfitsio(dir / "back.fits");
    EXPECT_EQ(back.bitpix, 16);
    EXPECT_EQ(back.values, (std::vector<long>{-20000, 0, 20000, 1, 2, 3}));
}

TEST_F(ToolTest, EveryPngLevelAndThreadCountWritesTheSamePicture) {
    // 800 x 400 at 16 bits is large enough to be cut into strips.
    std::vector<long> values;
    // The first part lies between -30000 and 30000 and the second adds 0 to 4 depending on the
    // row, so the sum stays within 16 signed bits. The second part also keeps rows from being
    // plain continuations of one sequence.
    for (long i = 0; i < 800 * 400; ++i) values.push_back((i * 7919) % 60001 - 30000 + (i / 800) * 3 % 5);
    const std::string in = file("page.fits", fits::simpleImage(16, 800, 400, values));
    // PGM does not depend on the compression level, so one such file serves as the reference for
    // all eight combinations of level and job count.
    ASSERT_EQ(run({"convert", in, dir / "reference.pgm"}).exitCode, 0);
    const Bytes reference = readBytes(dir / "reference.pgm");
    for (const char* level : {"fastest", "fast", "default", "small"}) {
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(level) + ", --jobs " + jobs);
            // Each round writes to the same page.png, so this also relies on a successful
            // conversion replacing an existing file.
            auto r = run({"convert", in, dir / "page.png", "--png-level", level, "--jobs", jobs});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            int width = 0, height = 0;
            const auto samples = tooltest::readPng16(dir / "page.png", width, height);
            ASSERT_EQ(width, 800);
            ASSERT_EQ(height, 400);
            // Takes the last 640000 bytes, two for each of the 320000 samples, which steps over
            // the PGM header without parsing it.
            Bytes pgm(reference.end() - static_cast<std::ptrdiff_t>(2 * samples.size()), reference.end());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // PGM stores the high byte first: 80 64 is read as 0x8064, or 32868.
                ASSERT_EQ(samples[i], pgm[2 * i] << 8 | pgm[2 * i + 1]) << "sample " << i;
            }
        }
    }
    // An unknown level is a usage error, exit code 2, and the message names the option at fault.
    const auto r = run({"convert", in, dir / "page.png", "--png-level", "tiny"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("png-level"), std::string::npos) << r.err;
}

// PGM, PPM and PAM are written row by row as the filter delivers them;
// PNG from the whole picture. Both must show the same samples, at every
// depth, in every netpbm form.
TEST_F(ToolTest, NetpbmRowsWrittenInPlaceMatchThePngOfTheSamePage) {
    // The odd width makes padding matter. Rows of 37 bytes pad to 40 and 16-bit rows of 74 bytes
    // to 76, and none of those extra bytes may reach a netpbm file.
    constexpr int kWidth = 37, kHeight = 23;
    for (int bitpix : {8, 16, 32}) {
        std::vector<long> values;
        for (long i = 0; i < kWidth * kHeight; ++i) {
            const long v = (i * 7919 + i / kWidth * 31) % 251;
            // v lies between 0 and 250, so the 16-bit values run from -20000 to 30000 and the
            // 32-bit ones from -9000000 to 16000000. Both use negative and positive samples.
            values.push_back(bitpix == 8 ? v : bitpix == 16 ? v * 200 - 20000 : v * 100000 - 9000000);
        }
        const std::string in = file("page" + std::to_string(bitpix) + ".fits",
                                    fits::simpleImage(bitpix, kWidth, kHeight, values));
        ASSERT_EQ(run({"convert", in, dir / "page.png"}).exitCode, 0);
        std::vector<std::uint16_t> expected;  // the PNG's samples, top row first
        int bytes = 1;
        if (bitpix == 16) {
            int w = 0, h = 0;
            expected = tooltest::readPng16(dir / "page.png", w, h);
            bytes = 2;
        } else {
            // Pages of 8 and 32 bits both become 8-bit pictures. Their samples are widened here so
            // that the comparison below can use one type for every depth.
            for (std::uint8_t v : tooltest::readPng(dir / "page.png").samples) expected.push_back(v);
        }
        const std::string maxval = bytes == 2 ? "65535" : "255";
        const std::string size = std::to_string(kWidth) + " " + std::to_string(kHeight);
        // copies is how often a grey sample is repeated for a pixel: three times in a PPM, whose
        // pixels are red, green and blue, and once in the other two.
        struct Form {
            const char* ext;
            std::string header;
            int copies;
        };
        const Form forms[] = {
            {".pgm", "P5\n" + size + "\n" + maxval + "\n", 1},
            {".ppm", "P6\n" + size + "\n" + maxval + "\n", 3},
            {".pam",
             "P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
                 "\nDEPTH 1\nMAXVAL " + maxval + "\nTUPLTYPE GRAYSCALE\nENDHDR\n",
             1},
        };
        for (const Form& form : forms) {
            SCOPED_TRACE(std::to_string(bitpix) + form.ext);
            const std::string out = dir / (std::string("page") + form.ext);
            const auto r = run({"convert", in, out});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            Bytes want(form.header.begin(), form.header.end());
            for (std::uint16_t v : expected) {
                for (int c = 0; c < form.copies; ++c) {
                    // The high byte goes first, as netpbm has it for a maxval above 255; with 255
                    // a sample is one byte and this step is left out.
                    if (bytes == 2) want.push_back(static_cast<std::uint8_t>(v >> 8));
                    want.push_back(static_cast<std::uint8_t>(v));
                }
            }
            EXPECT_EQ(readBytes(out), want);
        }
    }
}

TEST_F(ToolTest, AllPagesWritesOneNumberedPicturePerPage) {
    const std::string in = file("pages.fits", threePages());
    const auto r = run({"convert", in, dir / "out.png", "--all-pages"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The two file rows change places, as the first row of the file is the bottom of the picture.
    EXPECT_EQ(tooltest::readPng(dir / "out-1.png").samples, (Bytes{4, 5, 6, 1, 2, 3}));
    // The values -5, 0, 5 and 10 are stretched over 0..255, giving one grey sample for each pixel
    // instead of the three equal bytes the loader delivers.
    EXPECT_EQ(tooltest::readPng(dir / "out-2.png").samples, (Bytes{0, 85, 170, 255}));
    EXPECT_EQ(tooltest::readPng(dir / "out-3.png").width, 2);
}

TEST_F(ToolTest, FailedConversionLeavesTheExistingOutputAlone) {
    const std::string text = file("text.fits", notFits());
    // The file ends 10 bytes into 32 bytes of pixels: one complete row of 8 bytes and one more
    // sample. Work could therefore begin before the shortage shows.
    const std::string truncated =
        file("cut.fits", cut(fits::simpleImage(16, 4, 4, std::vector<std::int64_t>(16, 9)), 2880 + 10));
    const std::string fakePng = file("fake.png", Bytes{'n', 'o', 't', ' ', 'p', 'n', 'g'});
    // The header promises 4 x 4 samples of one byte, but just 2 of the 16 follow.
    const std::string noPixels =
        file("cut.pgm", Bytes{'P', '5', ' ', '4', ' ', '4', ' ', '2', '5', '5', '\n', 1, 2});
    const std::string goodPng = dir / "good.png";
    tooltest::writePng(goodPng, testPicture(2, 2, 3));
    // The same four bytes stand in all three output files before the first case runs, so a case
    // that touches even another case's output is noticed.
    const Bytes precious{'k', 'e', 'e', 'p'};
    const std::string png = file("out.png", precious);
    const std::string fits = file("out.fits", precious);
    const std::string pam = file("out.pam", precious);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string word;
    };
    // The truncated file is used twice. By default its page is left out, which leaves no picture
    // and gives exit code 3; with --as-is the loader's own status -7 is reported with exit code 1.
    const std::vector<Case> cases = {
        {{"convert", text, png}, 1, "SIMPLE = T"},
        {{"convert", truncated, png}, 3, "no picture: primary is an image whose data is not in the file"},
        {{"convert", "--as-is", truncated, pam}, 1, "status -7"},
        {{"convert", fakePng, fits}, 3, "not a PNG"},
        {{"convert", noPixels, fits}, 3, "truncated"},
        {{"convert", dir / "missing.png", fits}, 3, "missing.png"},
        {{"convert", dir.path().string(), png}, 2, "cannot convert"},
        {{"convert", goodPng, dir / "no-such-dir/out.fits"}, 3, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.word), std::string::npos) << r.err;
        EXPECT_EQ(readBytes(png), precious);
        EXPECT_EQ(readBytes(fits), precious);
        EXPECT_EQ(readBytes(pam), precious);
        // The list names the files made above, so anything else in the directory is a leftover,
        // such as a temporary file. A file added to the setup has to be added here too.
        EXPECT_EQ(tooltest::strayFiles(dir.path(), {"text.fits", "cut.fits", "fake.png", "cut.pgm",
                                                    "good.png", "out.png", "out.fits", "out.pam"}),
                  std::vector<std::string>{});
    }
}

TEST_F(ToolTest, ImpossibleDepthsAreRefusedWithAReason) {
    tooltest::writePng(dir / "colour.png", testPicture(3, 3, 3));
    tooltest::writePng(dir / "grey.png", testPicture(3, 3, 1));
    // Colour is refused at 8 and 16 bits, grey at 32. The first element names std::pair so that
    // the type of the list can be deduced and the others can be plain braces.
    for (const auto& [in, bits] : {std::pair{"colour.png", "8"}, {"colour.png", "16"}, {"grey.png", "32"}}) {
        SCOPED_TRACE(std::string(in) + " " + bits);
        const auto r = run({"convert", dir / in, dir / "out.fits", "--bits", bits});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("saved at"), std::string::npos) << r.err;
        // The refusal must come before an output file is created.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.fits"));
    }
    // A grey picture widened to 16 bits keeps its levels in the high byte.
    ASSERT_EQ(run({"convert", dir / "grey.png", dir / "wide.fits", "--bits", "16"}).exitCode, 0);
    const FitsImage wide = readWithCfitsio(dir / "wide.fits");
    EXPECT_EQ(wide.bitpix, 16);
    // The first stored value belongs to the bottom row, so it is compared with row 2 of the
    // picture. That sample is 26; times 257 it is 6682, or 0x1A1A, with the level in both bytes,
    // and it is stored as 6682 - 32768 = -26086.
    EXPECT_EQ(wide.values[0], testPicture(3, 3, 1).at(0, 2) * 257 - 32768);
}

TEST_F(ToolTest, BatchConvertsTheGoodFilesAndNamesEachFailure) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        // The widths run from 3 to 8, so each output can be matched to its input by width alone.
        inputs.push_back(
            file("good" + std::to_string(i) + ".fits",
                 fits::simpleImage(8, 3 + i, 2, std::vector<std::int64_t>((3 + i) * 2, i * 10))));
    }
    tooltest::writePng(dir / "picture.png", testPicture(4, 4, 1));
    // A picture among the FITS files: the direction is chosen for each input, so this one becomes
    // picture.fits while the others become PNGs.
    inputs.push_back(dir / "picture.png");
    inputs.push_back(file("bad.fits", notFits()));
    inputs.push_back(dir / "missing.fits");

    std::vector<std::string> args{"convert", "--jobs", "3", "--out-dir", dir / "out"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const auto r = run(args);
    // Some files converted and some failed, which has an exit code of its own, 5.
    EXPECT_EQ(r.exitCode, 5);
    for (int i = 0; i < 6; ++i) {
        // If parallel jobs mixed up their inputs or outputs, a width would be wrong here.
        EXPECT_EQ(tooltest::readPng(dir / ("out/good" + std::to_string(i) + ".png")).width, 3 + i);
    }
    EXPECT_EQ(readWithCfitsio(dir / "out/picture.fits").width, 4);
    // One line per failure, naming its file, and nothing left for them.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_NE(r.err.find("bad.fits"), std::string::npos);
    EXPECT_NE(r.err.find("missing.fits"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "out/bad.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/missing.png"));
    // The six good FITS files and the PNG make 7; bad.fits and missing.fits are the 2 failures.
    EXPECT_NE(r.out.find("converted 7 of 9 files; 2 failed"), std::string::npos) << r.out;
}

TEST_F(ToolTest, EveryCommandHasHelpAndTheExitCodes) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"info", "--help"}, {"load", "--help"}, {"convert", "--help"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("Exit codes"), std::string::npos) << r.out;
        // Every status of the program's own, from its one table, with its
        // meaning; the text may break a line between words.
        std::string words = r.out;
        // Each line break becomes a single space, so a meaning that is wrapped still matches,
        // provided its next line is not indented.
        std::replace(words.begin(), words.end(), '\n', ' ');
        // Walking the table means that a newly added status has to appear in the help of every
        // command tried here.
        for (const fitshost::HostStatus& status : fitshost::kHostStatuses) {
            EXPECT_NE(words.find(" " + std::to_string(status.status) + " " + status.meaning),
                      std::string::npos)
                << status.status;
        }
    }
    EXPECT_NE(run({"--version"}).out.find("fitsfilter "), std::string::npos);
    // A missing file argument and an unknown command are both usage errors.
    EXPECT_EQ(run({"info"}).exitCode, 2);
    EXPECT_EQ(run({"frobnicate"}).exitCode, 2);
    // Neither x.fits nor the module was created here, and exit code 4 is expected, so the missing
    // module is what gets reported, not the missing input.
    EXPECT_EQ(run({"info", "x.fits", "--module", dir / "nothing.so"}).exitCode, 4);
}

}  // namespace
