// The host's header listing against astropy, the reader astronomers check
// headers with: every card of every HDU that the fixtures hold (each rule
// of the card reader, extensions of every kind, tile-compressed images
// from CompImageHDU, from fpack and from tables written card by card,
// files compressed whole) and of the FITS files Debian's astropy ships for
// its own tests reads as astropy reads it, keyword, typed value and
// comment; and the program's text and JSON forms show them safely.
#ifdef FITSFILTER_HOST_SOURCES

#include "cli/HeaderForms.hpp"
#include "e2e/tool/ToolRunner.h"
#include "fitshost/archive/Decompress.hpp"
#include "fitshost/archive/HeaderListing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
using tooltest::readBytes;
using tooltest::readText;
using tooltest::shellQuoted;
using tooltest::TempDir;

// Runs the fixture script with `args` after the output folder.
void runFixtures(const TempDir& dir, const std::string& args) {
    const std::string script = std::string(FITSFILTER_TEST_DATA_DIR) + "/../e2e/tool/header_fixtures.py";
    const std::string command = std::string(FITSFILTER_SYSTEM_PYTHON) + " " + shellQuoted(script) + " " +
                                shellQuoted(dir.path().string()) + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Two values of the JSON form: the same type (an integer is no real) and
// the same value (a real to the bit, 0.0 and -0.0 alike).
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

bool unparsable(const Json& card) {
    return card.contains("unparsable") && card["unparsable"].dump() == "true";
}

// Our cards, through their JSON text, against astropy's.
void expectSameCards(const std::vector<fitshost::ListedCard>& cards, const Json& theirs,
                     const std::string& where) {
    const Json ours = Json::parse(fitscli::cardsJson(cards).dump());
    const std::size_t n = std::max(ours.size(), theirs.size());
    int reported = 0;
    for (std::size_t i = 0; i < n && reported < 5; ++i) {
        const Json mine = i < ours.size() ? ours[i] : Json();
        const Json astropy = i < theirs.size() ? theirs[i] : Json();
        // A value astropy's fix refuses to make (it holds a control
        // character) leaves the keyword alone to compare.
        const bool valued = astropy.contains("value");
        const bool same = !mine.is_null() && !astropy.is_null() && mine["keyword"] == astropy["keyword"] &&
                          unparsable(mine) == unparsable(astropy) &&
                          (!valued || (mine["comment"] == astropy["comment"] &&
                                       sameValue(mine["value"], astropy["value"])));
        if (!same) {
            ADD_FAILURE() << where << ", card " << i + 1 << ":\n  ours:    " << mine.dump()
                          << "\n  astropy: " << astropy.dump();
            ++reported;
        }
    }
}

// Every HDU of `file` against astropy's reading of it (an entry of
// headers.json).
void expectSameHeaders(const Bytes& file, const Json& theirs, const std::string& name) {
    const std::vector<fitshost::ListedHeader> headers = fitshost::listHeaders(file);
    const Json& hdus = theirs["hdus"];
    ASSERT_EQ(headers.size(), hdus.size()) << name << ": HDUs";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const fitshost::ListedHeader& ours = headers[i];
        const Json& astropy = hdus[i];
        const std::string where =
            name + ", HDU " + std::to_string(i) + " (" + astropy["type"].get<std::string>() + ")";
        if (astropy.contains("error")) {
            // astropy cannot make the image's header: the table's cards,
            // said so.
            EXPECT_FALSE(ours.note.empty()) << where;
            expectSameCards(ours.cards, astropy["stored"], where + " as stored");
            continue;
        }
        if (astropy.contains("rewritten")) {
            // astropy mends a random-groups header as it opens it (NAXIS
            // made 1, NAXIS1 = 0 inserted); the listing shows the header
            // the file holds, which astropy reads before mending it.
            EXPECT_EQ(astropy["type"], "GroupsHDU") << where << ": astropy rewrites this header";
            expectSameCards(ours.cards, astropy["rewritten"], where + " as stored");
            continue;
        }
        expectSameCards(ours.cards, astropy["cards"], where);
        if (astropy.contains("stored")) {
            EXPECT_EQ(ours.unit.kind, fitshost::FitsUnit::Kind::TileCompressed) << where;
            expectSameCards(ours.view(fitshost::HeaderView::Stored), astropy["stored"], where + " as stored");
        } else {
            EXPECT_TRUE(ours.stored.empty()) << where;
        }
    }
}

bool haveAstropy() { return !std::string(FITSFILTER_SYSTEM_PYTHON).empty(); }

TEST(HostHeader, FixturesReadAsAstropyReadsThem) {
    if (!haveAstropy()) GTEST_SKIP() << "no system Python with astropy";
    TempDir dir;
    runFixtures(dir, "");
    const Json expected = Json::parse(readText(dir / "headers.json"));
    ASSERT_GE(expected["files"].size(), 7u);
    for (const Json& file : expected["files"]) {
        const std::string name = file["name"];
        SCOPED_TRACE(name);
        Bytes bytes = readBytes(dir / name);
        const Json* theirs = &file;
        if (file.contains("expands_to")) {
            // Compressed whole: the expanded bytes read as the file they
            // expand to.
            const fitshost::Compression compression = fitshost::compressionOf(bytes);
            ASSERT_NE(compression, fitshost::Compression::None);
            Bytes expanded;
            fitshost::decompress(
                compression, bytes, name,
                [&](const std::uint8_t* data, std::size_t size) {
                    expanded.insert(expanded.end(), data, data + size);
                },
                std::uint64_t{1} << 30);
            bytes = std::move(expanded);
            const auto it = std::find_if(expected["files"].begin(), expected["files"].end(),
                                         [&](const Json& f) { return f["name"] == file["expands_to"]; });
            ASSERT_NE(it, expected["files"].end());
            theirs = &*it;
        }
        expectSameHeaders(bytes, *theirs, name);
    }
}

// A file whose first card is SIMPLE = T: a primary header with SIMPLE = F
// declares the file not to conform, and the program refuses to read it.
bool startsAsFits(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[30] = {};
    return in.read(head, sizeof head) &&
           std::string_view(head, sizeof head) == "SIMPLE  =                    T";
}

// The FITS files under `roots`, sorted.
std::vector<std::string> fitsFilesUnder(std::initializer_list<fs::path> roots) {
    std::vector<std::string> files;
    for (const fs::path& root : roots) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error),
             end;
             !error && it != end; it.increment(error)) {
            const std::string ext = it->path().extension().string();
            // Files that do not open with SIMPLE = T are passed over (two
            // of astropy's test headers carry SIMPLE = F on purpose).
            if ((ext == ".fits" || ext == ".fit" || ext == ".fts") && it->is_regular_file(error) &&
                startsAsFits(it->path())) {
                files.push_back(it->path().string());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every HDU of every file in `files` listed as astropy lists it.
void expectHeadersAsAstropy(const std::vector<std::string>& files) {
    TempDir dir;
    std::string args = " --files";
    for (const std::string& f : files) args += " " + shellQuoted(f);
    runFixtures(dir, args);
    const Json expected = Json::parse(readText(dir / "headers.json"));
    ASSERT_EQ(expected["files"].size(), files.size());
    for (const Json& file : expected["files"]) {
        const std::string name = file["name"];
        SCOPED_TRACE(name);
        expectSameHeaders(readBytes(name), file, name);
    }
}

TEST(HostHeader, InstalledFitsFilesReadAsAstropyReadsThem) {
    if (!haveAstropy()) GTEST_SKIP() << "no system Python with astropy";
    // The FITS files Debian's packages install: python3-astropy's test
    // data, and whatever else the distribution's Python modules and shared
    // data hold.
    const std::vector<std::string> files = fitsFilesUnder({"/usr/lib/python3/dist-packages", "/usr/share"});
    if (files.empty())
        GTEST_SKIP() << "no installed FITS files (python3-astropy's test data is not installed)";
    expectHeadersAsAstropy(files);
}

TEST(HostHeader, SampleFilesReadAsAstropyReadsThem) {
    if (!haveAstropy()) GTEST_SKIP() << "no system Python with astropy";
    const std::vector<std::string> files = fitsFilesUnder({FITSFILTER_SAMPLES_DIR});
    if (files.empty()) GTEST_SKIP() << "no FITS files in " << FITSFILTER_SAMPLES_DIR;
    expectHeadersAsAstropy(files);
}

// A header of `cards`, each padded to 80 columns, then END and blanks to
// a whole block.
Bytes header(const std::vector<std::string>& cards, bool end = true) {
    std::string text;
    for (std::string card : cards) {
        card.resize(80, ' ');
        text += card;
    }
    if (end) {
        text += "END";
        text.resize(text.size() + 77, ' ');
    }
    text.resize((text.size() + 2879) / 2880 * 2880, ' ');
    return Bytes(text.begin(), text.end());
}

TEST(HeaderText, EachCardAsWrittenContinuedStringsWholeControlsEscaped) {
    struct Case {
        const char* what;
        std::vector<std::string> cards;
        std::string text;
    };
    const Case cases[] = {
        {"trailing blanks trimmed",
         {"OBJECT  = 'M31     '           / the object     "},
         "OBJECT  = 'M31     '           / the object\n"},
        {"a blank card", {"", "HISTORY done"}, "\nHISTORY done\n"},
        {"a continued string on one line, quotes doubled, comments joined",
         {"LONG    = 'it''s a long&' / one", "CONTINUE  ' string&'", "CONTINUE  '' / two"},
         "LONG    = 'it''s a long string' / one two\n"},
        {"a continued HIERARCH string",
         {"HIERARCH ESO LONG = 'hier&'", "CONTINUE  'archical'"},
         "HIERARCH ESO LONG = 'hierarchical'\n"},
        {"a run astropy cannot join, card by card",
         {"NUM     = 5", "CONTINUE  'x'"},
         "NUM     = 5\nCONTINUE  'x'\n"},
        {"a comment joined by astropy, card by card",
         {"COMMENT a", "CONTINUE  'b'"},
         "COMMENT a\nCONTINUE  'b'\n"},
        {"control characters escaped",
         {"CTRL    = 'a' / tab\there, escape\x1b[2J, nul\x01"},
         "CTRL    = 'a' / tab\\there, escape\\x1b[2J, nul\\x01\n"},
        {"bytes beyond ASCII escaped", {"NAME    = 'caf\xe9'"}, "NAME    = 'caf\\xe9'\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fitscli::cardsText(fitshost::headerCards(header(c.cards))), c.text) << c.what;
    }
}

TEST(HeaderJson, ValuesAreTypedAndEveryStringIsText) {
    const std::vector<fitshost::ListedCard> cards = fitshost::headerCards(header({
        "BIG     = -123456789012345678901234567890",
        "MOST    = 18446744073709551615",
        "HUGE    = 1E400",
        "CPLX    = (1, -2.5)",
        "NOTHING =",
        "BAD     = TRUE / not a logical",
        "CTRL    = 'caf\xe9' / a bell\x07",
    }));
    EXPECT_EQ(fitscli::cardsJson(cards).dump(),
              "[{\"keyword\":\"BIG\",\"value\":\"-123456789012345678901234567890\",\"comment\":\"\"},"
              "{\"keyword\":\"MOST\",\"value\":18446744073709551615,\"comment\":\"\"},"
              "{\"keyword\":\"HUGE\",\"value\":\"Infinity\",\"comment\":\"\"},"
              "{\"keyword\":\"CPLX\",\"value\":[1.0,-2.5],\"comment\":\"\"},"
              "{\"keyword\":\"NOTHING\",\"value\":null,\"comment\":\"\"},"
              "{\"keyword\":\"BAD\",\"value\":\"TRUE\",\"comment\":\"not a logical\",\"unparsable\":true},"
              "{\"keyword\":\"CTRL\",\"value\":\"caf?\",\"comment\":\"a bell\\u0007\"}]");
}

TEST(HeaderCards, ReadOnlyTheCardsGiven) {
    // No END: every whole card, none past the bytes (ASan watches the
    // copies, sized exactly).
    Bytes open = header({"A       = 1", "B       = 'x&'", "CONTINUE  'y'"}, false);
    open.resize(3 * 80 + 17);
    const std::vector<fitshost::ListedCard> cards = fitshost::headerCards(Bytes(open));
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1].value.text, "xy");
    EXPECT_TRUE(fitshost::headerCards(Bytes()).empty());
    // A CONTINUE card that opens a header stands alone.
    const std::vector<fitshost::ListedCard> first = fitshost::headerCards(header({"CONTINUE  'alone'"}));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].keyword, "CONTINUE");
    EXPECT_EQ(first[0].value.text, "alone");
}

}  // namespace

#endif
