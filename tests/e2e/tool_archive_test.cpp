// End-to-end tests of what the program hands the filter for files as
// archives ship them: compressed whole (gzip, bzip2, xz), tile-compressed
// images (fpack, astropy's CompImageHDU), images behind an empty primary.
// Every page must convert to the same pixels as the uncompressed original,
// --as-is must give the filter's own refusal, and broken archives must end
// with a message, an exit code and nothing left behind.
//
// The files are made at test time by tests/e2e/tool/archive_fixtures.py
// (astropy) and by the compressors themselves.
#ifdef FITSFILTER_TOOL_PATH

#include "e2e/tool/ToolRunner.h"
#include "support/FitsBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tooltest::readBytes;
using tooltest::runTool;
using tooltest::shellQuoted;
using tooltest::TempDir;

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(FITSFILTER_SYSTEM_PYTHON).empty()) GTEST_SKIP() << "no system Python with astropy";
        const std::string script = std::string(FITSFILTER_TEST_DATA_DIR) + "/../e2e/tool/archive_fixtures.py";
        ASSERT_EQ(sh(std::string(FITSFILTER_SYSTEM_PYTHON) + " " + shellQuoted(script) + " " +
                     shellQuoted(dir.path())),
                  0);
        // Whatever the program might write on its own goes here, to be seen.
        fs::create_directory(tmp());
        if (const char* before = std::getenv("TMPDIR")) tmpdirBefore_ = before;
        tmpdirSet_ = true;
        setenv("TMPDIR", tmp().c_str(), 1);
    }

    // The next test's folder is made where TMPDIR pointed before this one's.
    void TearDown() override {
        if (!tmpdirSet_) return;
        if (tmpdirBefore_) {
            setenv("TMPDIR", tmpdirBefore_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    static int sh(const std::string& command) { return std::system(command.c_str()); }

    std::string at(const std::string& name) const { return dir / name; }
    std::string tmp() const { return dir / "tmp"; }
    tooltest::Run run(const std::vector<std::string>& args) { return runTool(args, dir.path()); }

    // The program's PGM of `page` of `input`, as bytes: equal bytes are
    // equal pixels at the same depth.
    std::vector<std::uint8_t> pgm(const std::string& input, int page,
                                  const std::vector<std::string>& extra = {}) {
        const std::string out = at("page.pgm");
        std::vector<std::string> args{"convert", input, out, "--page", std::to_string(page)};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 0) << input << " page " << page << ": " << r.err;
        auto bytes = readBytes(out);
        fs::remove(out);
        return bytes;
    }

    json infoJson(const std::vector<std::string>& args) {
        std::vector<std::string> all{"info", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        const auto r = run(all);
        return json::parse(r.out, nullptr, false);
    }

    TempDir dir;
    std::optional<std::string> tmpdirBefore_;
    bool tmpdirSet_ = false;
};

// The originals and, page by page, what each prepared file must match.
const std::vector<std::string> kOriginals = {"orig8.fits", "orig16.fits", "orig32.fits"};

TEST_F(ArchiveTest, WholeFileCompressionGivesTheOriginalsPages) {
    const std::string plain = at("plain.fits");
    const auto page1 = pgm(plain, 1);
    const auto page2 = pgm(plain, 2);
    ASSERT_FALSE(page1.empty());
    struct Case {
        std::string source;   // info --json "source"
        std::string command;  // makes OUT from plain.fits
    };
    const std::vector<Case> cases = {
        {"gzip", "gzip -c PLAIN > OUT"},
        {"bzip2", "bzip2 -c PLAIN > OUT"},
        {"xz", "xz -c PLAIN > OUT"},
        // Two gzip members, as concatenated downloads are: one file.
        {"gzip", "head -c 7000 PLAIN | gzip -c > OUT && tail -c +7001 PLAIN | gzip -c >> OUT"},
        {"xz", "head -c 7000 PLAIN | xz -c > OUT && tail -c +7001 PLAIN | xz -c >> OUT"},
        // Bytes after the last stream that start no other are ignored, by
        // every compression alike; xz's stream padding (zeros) too.
        {"gzip", "gzip -c PLAIN > OUT && printf 'trailing bytes' >> OUT"},
        {"bzip2", "bzip2 -c PLAIN > OUT && printf 'trailing bytes' >> OUT"},
        {"xz", "xz -c PLAIN > OUT && printf 'trailing bytes' >> OUT"},
        {"xz", "xz -c PLAIN > OUT && head -c 8 /dev/zero >> OUT && printf 'trailing bytes' >> OUT"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.command);
        if (!onPath(c.source)) GTEST_SKIP() << c.source << " is not installed";
        const std::string out = at("packed-" + std::to_string(i));
        std::string command = c.command;
        for (std::size_t p; (p = command.find("PLAIN")) != std::string::npos;)
            command.replace(p, 5, shellQuoted(plain));
        for (std::size_t p; (p = command.find("OUT")) != std::string::npos;)
            command.replace(p, 3, shellQuoted(out));
        ASSERT_EQ(sh(command), 0);

        EXPECT_EQ(pgm(out, 1), page1);
        EXPECT_EQ(pgm(out, 2), page2);
        const json info = infoJson({out, "--page", "2"});
        EXPECT_EQ(info.value("source", ""), c.source) << info;
        EXPECT_EQ(info.value("totalPages", 0), 2) << info;
        EXPECT_EQ(info.value("pageNumber", 0), 2) << info;

        // The filter's own view: not FITS.
        const json asIs = infoJson({out, "--as-is"});
        EXPECT_EQ(asIs.value("status", 0), -9) << asIs;
        const auto r = run({"convert", "--as-is", out, at("x.png")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("not a FITS file: the first card is not SIMPLE = T (status -9)"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(ArchiveTest, TileCompressedPagesMatchTheOriginals) {
    std::vector<std::vector<std::uint8_t>> originals;
    for (const auto& o : kOriginals) originals.push_back(pgm(at(o), 1));

    // astropy: three images behind an empty primary, three algorithms.
    const std::string tiles = at("tiles.fits");
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        EXPECT_EQ(pgm(tiles, page), originals[static_cast<std::size_t>(page - 1)]);
        const json info = infoJson({tiles, "--page", std::to_string(page)});
        EXPECT_EQ(info.value("source", ""), "tile-compressed") << info;
        EXPECT_EQ(info.value("totalPages", 0), 3) << info;
        EXPECT_EQ(info.value("pageNumber", 0), page) << info;
    }
    EXPECT_EQ(infoJson({tiles, "--page", "2"}).value("origin", ""), "extension 2, B, tile-compressed");
    const json asIs = infoJson({tiles, "--as-is"});
    EXPECT_EQ(asIs.value("status", 0), -144) << asIs;

    // A primary image before a tile-compressed one: both are pages, as the
    // filter alone would show only the first.
    const std::string mixed = at("mixed.fits");
    EXPECT_EQ(pgm(mixed, 1), originals[0]);
    EXPECT_EQ(pgm(mixed, 2), originals[1]);
    EXPECT_EQ(infoJson({mixed, "--page", "1"}).value("source", ""), "primary");
    EXPECT_EQ(infoJson({mixed, "--page", "2"}).value("source", ""), "tile-compressed");
    EXPECT_EQ(infoJson({mixed, "--as-is"}).value("totalPages", 0), 1);

    // A batch decodes several tiled files at once, on one pool of threads.
    std::vector<std::string> batch{"convert", "--out-dir", at("batch"), "--format", "pgm", "--jobs", "8"};
    for (int i = 0; i < 8; ++i) {
        const std::string copy = at("tiles-" + std::to_string(i) + ".fits");
        fs::copy_file(tiles, copy);
        batch.push_back(copy);
    }
    const auto r = run(batch);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(readBytes(at("batch/tiles-" + std::to_string(i) + ".pgm")), originals[0]);

    // fpack, each of its integer algorithms, on each depth it takes.
    if (!onPath("fpack")) GTEST_SKIP() << "fpack (libcfitsio-bin) is not installed";
    struct Case {
        std::string flag;
        std::size_t original;
    };
    const std::vector<Case> cases = {{"-r", 1}, {"-g", 1}, {"-h", 1}, {"-p", 0}, {"-r", 2}, {"-g", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag + " " + kOriginals[c.original]);
        const std::string out = at("packed.fits.fz");
        fs::remove(out);
        ASSERT_EQ(
            sh("fpack " + c.flag + " -O " + shellQuoted(out) + " " + shellQuoted(at(kOriginals[c.original]))),
            0);
        EXPECT_EQ(pgm(out, 1), originals[c.original]);
        EXPECT_EQ(infoJson({out}).value("source", ""), "tile-compressed");
    }
}

TEST_F(ArchiveTest, ImagesBehindAnEmptyPrimaryArePagesOfTheirOwn) {
    const std::string mef = at("mef.fits");
    ASSERT_EQ(sh("gzip -c " + shellQuoted(mef) + " > " + shellQuoted(at("mef.fits.gz"))), 0);
    // The table between B and A is no page; the extensions keep their numbers.
    const std::vector<std::string> sources = {"extension 1", "extension 3", "extension 4"};
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const auto original = pgm(at(kOriginals[static_cast<std::size_t>(page - 1)]), 1);
        EXPECT_EQ(pgm(mef, page), original);
        EXPECT_EQ(pgm(at("mef.fits.gz"), page), original);
        const json info = infoJson({mef, "--page", std::to_string(page)});
        EXPECT_EQ(info.value("source", ""), sources[static_cast<std::size_t>(page - 1)]) << info;
        EXPECT_EQ(info.value("pageNumber", 0), page) << info;
        EXPECT_EQ(info.value("totalPages", 0), 3) << info;
    }
    EXPECT_EQ(infoJson({at("mef.fits.gz"), "--page", "2"}).value("source", ""), "gzip, extension 3");

    // Pages outside 1..3 are clamped, as the filter clamps its own.
    EXPECT_EQ(infoJson({mef, "--page", "9"}).value("pageNumber", 0), 3);
    const auto load = run({"load", mef, "--page", "0", "--raw", at("rows.raw"), "--json"});
    EXPECT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(json::parse(load.out, nullptr, false).value("pageNumber", 0), 1) << load.out;
    EXPECT_EQ(readBytes(at("rows.raw")).size(), 53u * 37u);

    const auto text = run({"info", mef});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("page 2 (extension 3, B): 67 x 41, 16 bits"), std::string::npos) << text.out;

    // An EXTNAME that is not UTF-8 is still the page's name in JSON, its
    // stray byte replaced, rather than a failed report.
    const std::vector<std::uint8_t> named =
        fits::join({fits::emptyPrimary(), fits::Builder()
                                              .card("XTENSION", "'IMAGE   '")
                                              .card("BITPIX", 8)
                                              .card("NAXIS", 2)
                                              .card("NAXIS1", 2)
                                              .card("NAXIS2", 1)
                                              .card("PCOUNT", 0)
                                              .card("GCOUNT", 1)
                                              .card("EXTNAME", "'S\xE9I'")
                                              .end()
                                              .samples(8, {1, 2})
                                              .padData()
                                              .bytes()});
    tooltest::writeBytes(at("named.fits"), named);
    const json byName = infoJson({at("named.fits")});
    EXPECT_EQ(byName.value("status", 0), 1) << byName;
    EXPECT_EQ(byName.value("origin", ""), "extension 1, S\xEF\xBF\xBDI") << byName;

    // --all-pages writes the host's pages; --as-is gives the filter's refusal.
    const auto all = run({"convert", "--all-pages", mef, at("all.pgm")});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(readBytes(at("all-3.pgm")), pgm(at("orig32.fits"), 1));
    // A batch takes the compressed file as FITS by its content and names its
    // output as gunzip would.
    const auto batch = run({"convert", "--out-dir", at("batch"), "--format", "pgm", at("mef.fits.gz")});
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(readBytes(at("batch/mef.pgm")), pgm(at("orig8.fits"), 1));

    const auto asIs = run({"convert", "--as-is", mef, at("x.pgm")});
    EXPECT_EQ(asIs.exitCode, 1);
    EXPECT_NE(asIs.err.find("no image: the primary header has NAXIS = 0 (status -144)"), std::string::npos)
        << asIs.err;
    const auto loadAsIs = run({"load", "--as-is", mef, "--raw", at("x.raw"), "--json"});
    EXPECT_EQ(loadAsIs.exitCode, 1);
    EXPECT_EQ(json::parse(loadAsIs.out, nullptr, false).value("status", 0), -144) << loadAsIs.out;
}

// The walk over the units reads each header once, whatever its length: an
// extension of 999 axes whose axis cards come after 100,000 comments
// (8 MB of header) is measured from its first cards of each keyword, and
// the image after it is found where its size says.
TEST_F(ArchiveTest, ALongHeaderIsMeasuredByTheFirstCardOfEachKeyword) {
    using Bytes = std::vector<std::uint8_t>;
    fits::Builder longHeader;
    longHeader.card("XTENSION", "'IMAGE   '").card("BITPIX", 8).card("NAXIS", 999);
    for (int i = 0; i < 100000; ++i) longHeader.rawCard("COMMENT a long history");
    longHeader.card("NAXIS1", 4).card("NAXIS2", 3);
    for (int axis = 3; axis <= 999; ++axis) longHeader.card("NAXIS" + std::to_string(axis), 1);
    // A later card of the same keyword does not count: were it taken, the
    // data unit would run past the end of the file and hide the next image.
    longHeader.card("NAXIS2", 1000000).card("PCOUNT", 0).card("GCOUNT", 1).end();
    longHeader.data(Bytes(12, 5)).padData();
    const std::string path = at("long-header.fits");
    tooltest::writeBytes(path, fits::join({fits::emptyPrimary(), longHeader.bytes(),
                                           fits::imageExtension(8, 2, 2, {1, 2, 3, 4})}));
    const json second = infoJson({path, "--page", "2"});
    EXPECT_EQ(second.value("status", 0), 1) << second;
    EXPECT_EQ(second.value("source", ""), "extension 2") << second;
    EXPECT_EQ(second.value("width", 0), 2) << second;
    EXPECT_EQ(second.value("totalPages", 0), 2) << second;
    const std::string alone = at("second-alone.fits");
    tooltest::writeBytes(alone, fits::simpleImage(8, 2, 2, {1, 2, 3, 4}));
    EXPECT_EQ(pgm(path, 2), pgm(alone, 1));
}

TEST_F(ArchiveTest, HostileLayoutsReachTheFilterOrFailAsItWould) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes image = fits::imageExtension(8, 4, 3, std::vector<std::int64_t>(12, 9));
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    const Bytes huge = fits::Builder()
                           .card("XTENSION", "'IMAGE   '")
                           .card("BITPIX", 8)
                           .card("NAXIS", 2)
                           .card("NAXIS1", 2147483647)
                           .card("NAXIS2", 2147483647)
                           .end();
    const Bytes large = fits::Builder()
                            .card("XTENSION", "'IMAGE   '")
                            .card("BITPIX", 8)
                            .card("NAXIS", 2)
                            .card("NAXIS1", 40000)
                            .card("NAXIS2", 40000)
                            .end();
    // A table that says ZIMAGE = T and gives an image's axes, but has one
    // row for the image's three tiles.
    const Bytes fakeTiles = fits::Builder()
                                .card("XTENSION", "'BINTABLE'")
                                .card("BITPIX", 8)
                                .card("NAXIS", 2)
                                .card("NAXIS1", 8)
                                .card("NAXIS2", 1)
                                .card("PCOUNT", 0)
                                .card("GCOUNT", 1)
                                .card("TFIELDS", 1)
                                .card("TFORM1", "'1PB(0)  '")
                                .card("ZIMAGE", true)
                                .card("ZBITPIX", 16)
                                .card("ZNAXIS", 2)
                                .card("ZNAXIS1", 4)
                                .card("ZNAXIS2", 3)
                                .end()
                                .data(Bytes(8, 0))
                                .padData();
    // Cards declaring a 20000 x 20000 image in one tile row each, no tiles.
    Bytes hugeTiles = fakeTiles;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"ZNAXIS1 =                    4",
                                                                       "ZNAXIS1 =                20000"},
                                   {"ZNAXIS2 =                    3", "ZNAXIS2 =                20000"}}) {
        const auto at = std::search(hugeTiles.begin(), hugeTiles.end(), from.begin(), from.end());
        ASSERT_NE(at, hugeTiles.end());
        std::copy(to.begin(), to.end(), at);
    }
    const Bytes noAxes =
        fits::Builder().card("XTENSION", "'IMAGE   '").card("BITPIX", 8).card("NAXIS", 0).end();
    struct Case {
        std::string name;
        Bytes file;
        int infoStatus;      // 1: info describes the page
        std::string source;  // when it does
        int convertExit;
        std::string word;  // in convert's message
    };
    const std::vector<Case> cases = {
        // The data unit short, or a size no file holds within the format's
        // offsets: no picture, refused from the cards before any
        // allocation.
        {"short-data", fits::join({fits::emptyPrimary(), cut(image, 2880 + 5)}), -1011, "", 3,
         "no picture: extension 1 is an image whose data is not in the file (its header declares 12 bytes, "
         "the file holds 5)"},
        {"large", fits::join({fits::emptyPrimary(), large}), -1011, "", 3,
         "no picture: extension 1 is an image whose data is not in the file"},
        // Data past the format's offsets: not a page, as the filter lists
        // no such extension; the filter gets the file and refuses it.
        {"huge", fits::join({fits::emptyPrimary(), huge}), -144, "", 1, "NAXIS = 0"},
        // An extension whose header never ends is not an image: the filter
        // gets the file and refuses its empty primary.
        {"no-end", fits::join({fits::emptyPrimary(), cut(image, 240)}), -144, "", 1, "NAXIS = 0"},
        {"no-axes", fits::join({fits::emptyPrimary(), noAxes}), -144, "", 1, "NAXIS = 0"},
        // Refused from its cards, by info too: one row cannot hold the
        // image's three tiles.
        {"fake-tiles", fits::join({fits::emptyPrimary(), fakeTiles}), -1010, "", 3,
         "the tile-compressed image cannot be read: NAXIS2 = 1: the ZNAXISn and ZTILEn cards make 3 tiles"},
        // Refused from its cards, without memory the size of the image
        // (800 MB).
        {"huge-tiles", fits::join({fits::emptyPrimary(), hugeTiles}), -1010, "", 3,
         "NAXIS2 = 1: the ZNAXISn and ZTILEn cards make 20000 tiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at(c.name + ".fits");
        tooltest::writeBytes(path, c.file);
        const json info = infoJson({path});
        EXPECT_EQ(info.value("status", 0), c.infoStatus) << info;
        if (c.infoStatus == 1) {
            EXPECT_EQ(info.value("source", ""), c.source) << info;
        }
        const auto r = run({"convert", path, at("out.png")});
        EXPECT_EQ(r.exitCode, c.convertExit) << r.err;
        EXPECT_NE(r.err.find(c.word), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(at("out.png")));
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "peak resident size of a child, KiB";
}

// Damaged and hostile tile-compressed files (cut short, one card or heap
// descriptor changed, images too large to hold declared by a small file):
// each a clear refusal, exit 3, nothing written, also behind gzip.
TEST_F(ArchiveTest, HostileTileFilesAreRefusedFromTheirCardsOrTiles) {
    if (!onPath("fpack")) GTEST_SKIP() << "fpack (libcfitsio-bin) is not installed";
    const std::string tiles = at("tiles");
    fs::create_directory(tiles);
    const std::string script = std::string(FITSFILTER_TEST_DATA_DIR) + "/../e2e/tool/tile_fixtures.py";
    ASSERT_EQ(
        sh(std::string(FITSFILTER_SYSTEM_PYTHON) + " " + shellQuoted(script) + " " + shellQuoted(tiles)), 0);
    std::vector<std::pair<std::string, std::string>> cases;
    for (const char* list : {"hostile.txt", "large.txt"}) {
        std::ifstream in(fs::path(tiles) / list);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            cases.emplace_back(line.substr(0, line.find('|')), line.substr(line.find('|') + 1));
        }
    }
    ASSERT_GT(cases.size(), 10u);
    // The first damaged file behind gzip too.
    ASSERT_EQ(sh("gzip -c " + shellQuoted(tiles + "/" + cases[0].first) + " > " +
                 shellQuoted(tiles + "/cut.fits.gz")),
              0);
    cases.emplace_back("cut.fits.gz", cases[0].second);
    for (const auto& [name, words] : cases) {
        SCOPED_TRACE(name);
        const auto r = run({"--memory", "1G", "convert", tiles + "/" + name, at("out.pgm")});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(at("out.pgm")));
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak resident size of a child, KiB";
}

TEST_F(ArchiveTest, BrokenArchivesEndWithAMessageAndLeaveNothingBehind) {
    // A truncated gzip file: half of it.
    ASSERT_EQ(sh("gzip -c " + shellQuoted(at("plain.fits")) + " | head -c 3000 > " +
                 shellQuoted(at("cut.fits.gz"))),
              0);
    // A bomb: 64 gzip members of 16 MiB of zeros each, 1 GiB in a file of
    // about 1 MB, against a budget of 32 MiB.
    ASSERT_EQ(sh("head -c 16777216 /dev/zero | gzip -c > " + shellQuoted(at("member.gz"))), 0);
    ASSERT_EQ(sh("for i in $(seq 64); do cat " + shellQuoted(at("member.gz")) + "; done > " +
                 shellQuoted(at("bomb.fits.gz"))),
              0);
    fs::remove(at("member.gz"));

    struct Case {
        std::string input;
        int exitCode;
        int status;         // of info --json; 1 when info succeeds
        std::string word;   // in the message
        bool asIs = false;  // the filter's own view
    };
    // info reads headers only: a corrupt tile shows when the page is read.
    std::vector<Case> cases = {
        {"cut.fits.gz", 3, -1010, "the gzip data ends before its stream does"},
        {"corrupt.fits", 3, 1,
         "page 1 (extension 1, BAD, tile-compressed): the tile-compressed image cannot be read: tile 21 of "
         "41: "
         "gzip data is corrupt"},
        {"bomb.fits.gz", 3, -1002, "over the memory budget of 32 MB (--memory)"},
        // The program reads floating point; the filter refuses the file
        // for its empty primary.
        {"float.fits", 1, -144, "NAXIS = 0", true},
    };
    // A small file whose xz stream declares a 64 MiB dictionary: the
    // decoder's memory is held to the budget too, before any is taken.
    if (onPath("xz")) {
        ASSERT_EQ(sh("xz --lzma2=dict=64MiB -c " + shellQuoted(at("plain.fits")) + " > " +
                     shellQuoted(at("dict.fits.xz"))),
                  0);
        cases.push_back({"dict.fits.xz", 3, -1002, "the xz data needs 64 MiB to decompress"});
    }
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> view;
        if (c.asIs) view.push_back("--as-is");
        auto args = [&](std::vector<std::string> command) {
            command.insert(command.begin() + 3, view.begin(), view.end());
            return command;
        };
        const auto convert = run(args({"--memory", "32M", "convert", at(c.input), at("out.png")}));
        EXPECT_EQ(convert.exitCode, c.exitCode) << convert.err;
        EXPECT_NE(convert.err.find(c.word), std::string::npos) << convert.err;
        EXPECT_EQ(convert.err.find("/proc/"), std::string::npos) << convert.err;

        const auto info = run(args({"--memory", "32M", "info", "--json", at(c.input)}));
        const json j = json::parse(info.out, nullptr, false);
        EXPECT_EQ(j.value("status", 0), c.status) << info.out;
        if (c.status != 1) {
            EXPECT_EQ(info.exitCode, c.exitCode) << info.out;
            EXPECT_NE(j.value("error", "").find(c.word), std::string::npos) << info.out;
        }

        EXPECT_EQ(listing(), before);
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
    // The bomb was refused at the budget, not after expanding: no run of
    // the program came near the gigabyte.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident size of a child, KiB";
}

// The filter lists an image extension only where its data ends within its
// 32-bit file offsets, at byte 2^31 - 1 at the latest; the program, which
// lists the extensions behind an empty primary itself, must draw the line
// at the same byte. Sparse files of 2^31 - 1 bytes, described through the
// held file without being read.
TEST(ArchiveLayout, AnExtensionIsAPageOnlyWhenItsDataEndsWithinTheFormatsOffsets) {
    TempDir dir;
    constexpr std::int64_t kLastByte = 0x7FFFFFFF;
    constexpr std::int64_t kDataOffset = 2 * 2880;  // after the primary and the extension's header
    struct Case {
        const char* name;
        std::int64_t dataBytes;  // one row of 8-bit samples
        int status;              // of info --json
    };
    const Case cases[] = {
        {"ends-at-the-limit.fits", kLastByte - kDataOffset, 1},
        // Not a page: the filter gets the file and refuses its empty primary.
        {"one-byte-past.fits", kLastByte - kDataOffset + 1, -144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        tooltest::writeBytes(
            path, fits::join({fits::emptyPrimary(), fits::imageHdu(false, 8, {c.dataBytes, 1}, {})}));
        ASSERT_EQ(::truncate(path.c_str(), kLastByte), 0);
        const auto r = runTool({"--memory", "64M", "info", "--json", path}, dir.path());
        const json j = json::parse(r.out, nullptr, false);
        EXPECT_EQ(j.value("status", 0), c.status) << r.out << r.err;
        if (c.status == 1) {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(j.value("width", std::int64_t{0}), c.dataBytes) << r.out;
            EXPECT_EQ(j.value("source", ""), "extension 1") << r.out;
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(j.value("error", "").find("the primary header has NAXIS = 0"), std::string::npos)
                << r.out;
        }
    }
}

}  // namespace

#endif
