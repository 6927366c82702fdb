// End-to-end tests of `fitsfilter header`: the cards of every HDU through
// the program against astropy's reading of them (the fixtures of
// tests/e2e/tool/header_fixtures.py, made at test time), a file compressed
// whole, a tile-compressed image's own cards and its table's, HDUs named
// by info's pages (the program's own and the filter's), the text form, and
// the refusals.
#ifdef FITSFILTER_TOOL_PATH

#include "e2e/tool/ToolRunner.h"
#include "support/FitsBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;
using tooltest::readText;
using tooltest::runTool;
using tooltest::shellQuoted;
using tooltest::TempDir;

// Two values of the JSON form: the same type (an integer is no real) and
// the same value.
bool sameValue(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        return a.is_number_float() ? a.get<double>() == b.get<double>() : a == b;
    }
    if (a.is_array() && b.is_array()) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameValue);
    }
    return a == b;
}

// The program's cards against astropy's (neither holds an unreadable card).
void expectSameCards(const Json& ours, const Json& astropy, const std::string& where) {
    ASSERT_EQ(ours.size(), astropy.size()) << where << ": cards";
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_TRUE(ours[i]["keyword"] == astropy[i]["keyword"] &&
                    ours[i]["comment"] == astropy[i]["comment"] &&
                    sameValue(ours[i]["value"], astropy[i]["value"]))
            << where << ", card " << i + 1 << ":\n  ours:    " << ours[i].dump()
            << "\n  astropy: " << astropy[i].dump();
    }
}

class HeaderCommand : public ::testing::Test {
protected:
    // The fixtures and astropy's reading of them, made once for the suite.
    static void SetUpTestSuite() {
        if (std::string(FITSFILTER_SYSTEM_PYTHON).empty()) return;
        dir_ = std::make_unique<TempDir>();
        const std::string script = std::string(FITSFILTER_TEST_DATA_DIR) + "/../e2e/tool/header_fixtures.py";
        const std::string command = std::string(FITSFILTER_SYSTEM_PYTHON) + " " + shellQuoted(script) + " " +
                                    shellQuoted(dir_->path().string());
        if (std::system(command.c_str()) != 0) return;
        const Json read = Json::parse(readText(*dir_ / "headers.json"));
        for (const Json& file : read["files"]) {
            astropy_[file["name"].get<std::string>()] = file;
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        if (std::string(FITSFILTER_SYSTEM_PYTHON).empty()) GTEST_SKIP() << "no system Python with astropy";
        ASSERT_FALSE(astropy_.empty()) << "the fixture script failed";
    }

    static std::string at(const std::string& name) { return *dir_ / name; }
    static tooltest::Run run(const std::vector<std::string>& args) { return runTool(args, dir_->path()); }
    // astropy's HDUs of a fixture.
    static const Json& hdus(const std::string& name) { return astropy_.at(name)["hdus"]; }

    static std::unique_ptr<TempDir> dir_;
    static Json astropy_;
};

std::unique_ptr<TempDir> HeaderCommand::dir_;
Json HeaderCommand::astropy_ = Json::object();

TEST_F(HeaderCommand, EveryHduAsJsonIsAstropysReadingAsReadAndAsStored) {
    struct Case {
        const char* file;
        const char* readAs;  // the fixture whose reading it must give
    };
    const Case cases[] = {
        {"mef.fits", "mef.fits"},
        {"mef.fits.gz", "mef.fits"},
        {"compimage.fits", "compimage.fits"},
        {"tiletables.fits", "tiletables.fits"},
    };
    for (const Case& c : cases) {
        for (const bool stored : {false, true}) {
            const std::string where = std::string(c.file) + (stored ? " --stored" : "");
            std::vector<std::string> args{"header", at(c.file), "--all", "--json"};
            if (stored) args.push_back("--stored");
            const tooltest::Run r = run(args);
            ASSERT_EQ(r.exitCode, 0) << where << ": " << r.err;
            const Json ours = Json::parse(r.out);
            const Json& theirs = hdus(c.readAs);
            ASSERT_EQ(ours.size(), theirs.size()) << where;
            for (std::size_t i = 0; i < ours.size(); ++i) {
                EXPECT_EQ(ours[i]["hdu"], i) << where;
                const Json& astropy = theirs[i];
                // A tile-compressed image's table, or the table's cards
                // where astropy cannot make the image's (the note says so).
                const bool table = astropy.contains("stored") && (stored || astropy.contains("error"));
                expectSameCards(ours[i]["cards"], table ? astropy["stored"] : astropy["cards"],
                                where + ", HDU " + std::to_string(i));
            }
        }
    }
    const Json compimage = Json::parse(run({"header", at("compimage.fits"), "--all", "--json"}).out);
    EXPECT_EQ(compimage[0]["origin"], "primary");
    EXPECT_EQ(compimage[1]["origin"], "extension 1, SCI, tile-compressed");
    const tooltest::Run noted = run({"header", at("tiletables.fits"), "--all", "--json"});
    EXPECT_NE(noted.err.find("note: HDU 6 (extension 6, tile-compressed): the tile-compressed image's header "
                             "cannot be made"),
              std::string::npos)
        << noted.err;
}

TEST_F(HeaderCommand, APageIsTheHduThatInfoShowsAsThatPage) {
    // compimage.fits: an empty primary, then tile-compressed images, the
    // third a 1-D array that is no page: pages 1, 2 and 3 are HDUs 1, 2, 4.
    const Json& astropy = hdus("compimage.fits");
    const std::pair<int, int> pagesAndHdus[] = {{1, 1}, {2, 2}, {3, 4}};
    for (const auto& [page, hdu] : pagesAndHdus) {
        const tooltest::Run r =
            run({"header", at("compimage.fits"), "--page", std::to_string(page), "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        expectSameCards(Json::parse(r.out), astropy[hdu]["cards"], "page " + std::to_string(page));
        const tooltest::Run byHdu = run({"header", at("compimage.fits"), "--hdu", std::to_string(hdu)});
        EXPECT_EQ(run({"header", at("compimage.fits"), "--page", std::to_string(page)}).out, byHdu.out);
    }
    // Outside the pages: clamped as info clamps it, with a note.
    const tooltest::Run clamped = run({"header", at("compimage.fits"), "--page", "7"});
    EXPECT_EQ(clamped.exitCode, 0);
    EXPECT_EQ(clamped.out, run({"header", at("compimage.fits"), "--hdu", "4"}).out);
    EXPECT_NE(clamped.err.find("note: page 7 asked for; the file has pages 1 to 3: page 3 is shown"),
              std::string::npos)
        << clamped.err;
    EXPECT_EQ(run({"--quiet", "header", at("compimage.fits"), "--page", "0"}).err, "");
}

TEST_F(HeaderCommand, APageOfAFileHandedWholeIsTheFiltersPage) {
    // An 8-bit primary, a table, a 16-bit image: the filter's pages are
    // the primary and, when the primary says EXTEND = T, the image (HDU 2),
    // as info, which asks the filter, counts them.
    const std::vector<std::int64_t> pixels{1, 2, 3, 4};
    for (const bool extend : {true, false}) {
        const std::string name = extend ? "extend.fits" : "noextend.fits";
        tooltest::writeBytes(at(name), fits::join({fits::simpleImage(8, 2, 2, pixels, extend),
                                                   fits::binTableExtension(2, {1, 2, 3, 4}),
                                                   fits::imageExtension(16, 2, 2, pixels)}));
        const Json info = Json::parse(run({"info", at(name), "--json"}).out);
        ASSERT_EQ(info["totalPages"], extend ? 2 : 1) << name;
        const tooltest::Run r = run({"header", at(name), "--page", "2"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, run({"header", at(name), "--hdu", extend ? "2" : "0"}).out) << name;
        EXPECT_EQ(r.out.substr(0, 8), extend ? "XTENSION" : "SIMPLE  ") << name;
        EXPECT_EQ(r.err.empty(), extend) << r.err;
    }
}

TEST_F(HeaderCommand, TheTextFormShowsEachCardAsWrittenAndNamesEachHdu) {
    const tooltest::Run primary = run({"header", at("mef.fits")});
    ASSERT_EQ(primary.exitCode, 0) << primary.err;
    // The primary by default; a string continued over CONTINUE cards on
    // one line, commentary cards in their places.
    EXPECT_EQ(primary.out.substr(0, 48), "SIMPLE  =                    T / conforms to FIT");
    const Json& cards = hdus("mef.fits")[0]["cards"];
    const auto notes =
        std::find_if(cards.begin(), cards.end(), [](const Json& c) { return c["keyword"] == "NOTES"; });
    ASSERT_NE(notes, cards.end());
    EXPECT_NE(primary.out.find("\nNOTES   = '" + (*notes)["value"].get<std::string>() + "' / " +
                               (*notes)["comment"].get<std::string>() + "\n"),
              std::string::npos)
        << primary.out;
    EXPECT_NE(primary.out.find("\nHISTORY reduced\n"), std::string::npos);
    EXPECT_EQ(primary.out.find("\nCONTINUE"), std::string::npos);

    // --all: each HDU's text after a line naming it, a blank line between.
    std::string expected;
    const char* names[] = {"primary", "extension 1, SCI", "extension 2, ERR", "extension 3, CATALOG",
                           "extension 4, ASCII"};
    for (int hdu = 0; hdu < 5; ++hdu) {
        if (hdu > 0) expected += "\n";
        expected += "HDU " + std::to_string(hdu) + " (" + names[hdu] + ")\n" +
                    run({"header", at("mef.fits"), "--hdu", std::to_string(hdu)}).out;
    }
    EXPECT_EQ(run({"header", at("mef.fits"), "--all"}).out, expected);

    // A name that could rewrite the terminal is escaped where it names its
    // HDU, as in its card.
    tooltest::writeBytes(at("escape.fits"),
                         fits::join({fits::emptyPrimary(), fits::Builder()
                                                               .card("XTENSION", "'IMAGE   '")
                                                               .card("BITPIX", 8)
                                                               .card("NAXIS", 0)
                                                               .card("EXTNAME", "'caf\xe9\x1b[2J'")
                                                               .end()
                                                               .bytes()}));
    const std::string escaped = run({"header", at("escape.fits"), "--all"}).out;
    EXPECT_NE(escaped.find("\nHDU 1 (extension 1, caf\\xe9\\x1b[2J)\n"), std::string::npos) << escaped;
    EXPECT_NE(escaped.find("\nEXTNAME = 'caf\\xe9\\x1b[2J'\n"), std::string::npos) << escaped;
}

TEST_F(HeaderCommand, RefusalsNameTheirCauseAndNeedNoModule) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // in the error, or in the JSON object's
        int status;           // the JSON object's, 0 for text
    };
    const std::string notFits = at("headers.json");
    const Case cases[] = {
        {"an HDU past the last",
         {"header", at("mef.fits"), "--hdu", "5"},
         2,
         "mef.fits: no HDU 5: the file has 5 HDUs, 0 to 4",
         0},
        {"a negative HDU, as JSON",
         {"header", at("mef.fits"), "--hdu", "-1", "--json"},
         2,
         "mef.fits: no HDU -1: the file has 5 HDUs, 0 to 4",
         -1004},
        {"--hdu with --page", {"header", at("mef.fits"), "--hdu", "1", "--page", "1"}, 2, "excludes", 0},
        {"not FITS",
         {"header", notFits},
         3,
         "headers.json: not a FITS file: it does not start with SIMPLE = T",
         0},
        {"not FITS, as JSON", {"header", notFits, "--json"}, 3, "not a FITS file", -1005},
        {"no such file", {"header", at("missing.fits")}, 3, "missing.fits: cannot open", 0},
    };
    for (const Case& c : cases) {
        const tooltest::Run r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
            EXPECT_EQ(r.out, "") << c.what;
            continue;
        }
        const Json j = Json::parse(r.out);
        EXPECT_EQ(j["status"], c.status) << c.what;
        EXPECT_NE(j["error"].get<std::string>().find(c.message), std::string::npos)
            << c.what << ": " << r.out;
    }
    // Cards need no module: a module that cannot be loaded is never loaded.
    const tooltest::Run noModule =
        run({"--module", at("missing.so"), "header", at("mef.fits"), "--hdu", "1"});
    EXPECT_EQ(noModule.exitCode, 0) << noModule.err;
    EXPECT_EQ(noModule.out.substr(0, 20), "XTENSION= 'IMAGE   '");
}

}  // namespace

#endif
