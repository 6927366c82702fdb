// End-to-end tests of what the fitsfilter program tells its caller: one
// exit code per cause, one JSON object on every --json path, messages that
// name what failed, notes and progress that -q silences, and page listings
// that stay short.
#ifdef FITSFILTER_TOOL_PATH

#include "e2e/tool/Pictures.h"
#include "e2e/tool/ToolRunner.h"
#include "support/FitsBuilder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tooltest::TempDir;
using tooltest::writeBytes;
using Bytes = std::vector<std::uint8_t>;

Bytes tinyFits(std::int64_t value = 7) {
    return fits::simpleImage(8, 3, 2, std::vector<std::int64_t>(6, value));
}

// A primary image and `extensions` IMAGE extensions, each a page.
Bytes manyPages(int extensions) {
    Bytes file = fits::simpleImage(8, 2, 2, {1, 2, 3, 4}, true);
    for (int i = 0; i < extensions; ++i) {
        const Bytes page =
            fits::imageExtension(8, 1 + i % 5, 1, std::vector<std::int64_t>(1 + i % 5, i % 200));
        file.insert(file.end(), page.begin(), page.end());
    }
    return file;
}

// Three pages, the last one's data cut short.
Bytes lastPageTruncated() {
    Bytes file = fits::join({fits::simpleImage(8, 3, 2, {1, 2, 3, 4, 5, 6}, true),
                             fits::imageExtension(8, 4, 1, {9, 8, 7, 6}),
                             fits::imageExtension(16, 100, 100, std::vector<std::int64_t>(10000, 5))});
    file.resize(file.size() - 2880 * 3);
    return file;
}

Bytes notFits() { return Bytes(2880, ' '); }

// A 16-bit page whose first axis is negative: the filter describes it, no
// bitmap can hold it.
Bytes negativeAxis() {
    return fits::Builder()
        .card("SIMPLE", true)
        .card("BITPIX", 16)
        .card("NAXIS", 2)
        .card("NAXIS1", -10)
        .card("NAXIS2", 5)
        .end()
        .data(Bytes(2880, 0));
}

std::size_t countOf(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

class ToolExit : public ::testing::Test {
protected:
    void SetUp() override {
        writeBytes(dir / "good.fits", tinyFits());
        writeBytes(dir / "text.fits", notFits());
        writeBytes(dir / "negative.fits", negativeAxis());
        tooltest::writePng(dir / "good.png", tooltest::Picture{2, 2, 1, {1, 2, 3, 4}});
    }
    tooltest::Run run(const std::vector<std::string>& args) { return tooltest::runTool(args, dir.path()); }

    TempDir dir;
};

TEST_F(ToolExit, OneExitCodePerCause) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string word;  // in standard error
    };
    const std::string missing = dir / "missing.fits";
    for (const char* name : {"short.fits.xz", "short.fz"}) std::ofstream(dir / name) << "x";
    const std::vector<Case> cases = {
        // A missing input, whatever reads it.
        {{"info", missing}, 3, "does not exist"},
        {{"load", missing, "--raw", dir / "r.bin"}, 3, "does not exist"},
        {{"convert", missing, dir / "o.png"}, 3, "does not exist"},
        {{"convert", dir / "missing.png", dir / "o.fits"}, 3, "missing.png"},
        {{"convert", "--out-dir", dir / "batch", missing}, 5, "missing.fits"},
        // The filter refuses the file.
        {{"info", dir / "text.fits"}, 1, "SIMPLE = T"},
        {{"load", dir / "text.fits", "--raw", dir / "r.bin"}, 1, "SIMPLE = T"},
        {{"convert", dir / "text.fits", dir / "o.png"}, 1, "SIMPLE = T"},
        // A damaged file of a compressed FITS name is FITS to convert too.
        {{"convert", dir / "short.fits.xz", dir / "o.png"}, 1, "shorter than one 80-byte header card"},
        {{"convert", dir / "short.fz", dir / "o.png"}, 1, "shorter than one 80-byte header card"},
        // The host refuses a page the filter describes with a negative axis.
        {{"load", dir / "negative.fits", "--raw", dir / "r.bin"},
         1,
         "negative.fits: page 1: NAXIS1 = -10: an axis cannot be negative"},
        {{"convert", dir / "negative.fits", dir / "o.png"},
         1,
         "negative.fits: page 1: NAXIS1 = -10: an axis cannot be negative"},
        {{"convert", dir / "negative.fits", dir / "o.pgm"}, 1, "(status -1007)"},
        // An output that cannot be written.
        {{"convert", dir / "good.fits", dir / "no/such/folder/o.png"}, 3, "does not exist"},
        {{"load", dir / "good.fits", "--raw", dir / "no/such/folder/r.bin"}, 3, "does not exist"},
        // The command line.
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"info", dir / "good.fits", "--frob"}, 2, "--frob"},
        {{"load", dir / "good.fits", "--raw", dir / "r.bin", "--frob"}, 2, "--frob"},
        {{"convert", dir / "good.fits", dir / "o.png", "--frob"}, 2, "--frob"},
        {{"convert", dir / "good.fits", dir / "o.png", "-x"}, 2, "-x"},
        {{"convert", "--jobs", "0", "--out-dir", dir / "batch", dir / "good.fits"}, 2, "at least 1"},
        {{"convert", "--jobs", "-1", "--out-dir", dir / "batch", dir / "good.fits"}, 2, "at least 1"},
        {{"info", "--all-pages", "--jobs", "0", dir / "good.fits"}, 2, "at least 1"},
        {{"convert", dir / "good.fits", dir / "o.txt"}, 2, "cannot convert"},
        {{"convert", dir / "good.fits"}, 2, "IN and OUT"},
        {{"convert", "--out-dir", dir / "batch", "--format", "fits", dir / "good.fits"}, 2, "--format"},
        // The module.
        {{"info", dir / "good.fits", "--module", dir / "nothing.so"}, 4, "nothing.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.word), std::string::npos) << r.err;
    }
}

TEST_F(ToolExit, EveryJsonPathPrintsOneObjectWithANonZeroStatus) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        int status;
    };
    const std::string missing = dir / "missing.fits";
    for (const char* name : {"short.fits.xz", "short.fz"}) std::ofstream(dir / name) << "x";
    const std::vector<Case> cases = {
        {{"info", missing, "--json"}, 3, -10},
        {{"load", missing, "--raw", dir / "r.bin", "--json"}, 3, -10},
        {{"info", dir / "text.fits", "--json"}, 1, -9},
        {{"load", dir / "text.fits", "--raw", dir / "r.bin", "--json"}, 1, -9},
        {{"load", dir / "negative.fits", "--raw", dir / "r.bin", "--json"}, 1, -1007},
        {{"info", dir / "good.fits", "--json", "--module", dir / "nothing.so"}, 4, -1006},
        {{"info", dir / "good.fits", "--json", "--frob"}, 2, -1004},
        {{"info", "--json"}, 2, -1004},
        {{"frobnicate", "--json"}, 2, -1004},
        {{"load", dir / "good.fits", "--raw", "-", "--json"}, 2, -1004},
        {{"load", dir / "good.fits", "--raw", dir / "no/such/folder/r.bin", "--json"}, 3, -1005},
        {{"load", dir / "good.fits", "--raw", dir / "good.fits", "--json"}, 2, -1004},
        {{"info", dir / "good.fits", "--json"}, 0, 1},
        {{"load", dir / "good.fits", "--raw", dir / "r.bin", "--json"}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(j.value("status", 0), c.status) << r.out;
        if (c.exitCode != 0 && !j.contains("rows")) {
            EXPECT_FALSE(j.value("error", "").empty()) << r.out;
        }
    }
}

// Every report on standard output (a listing, JSON, a batch's summary) is
// checked as a written file is: one that cannot reach it is exit 3 with a
// message on standard error.
TEST_F(ToolExit, AReportThatCannotReachStandardOutputIsAFailedWrite) {
    writeBytes(dir / "three.fits", manyPages(2));
    const std::vector<std::vector<std::string>> commands = {
        {"info", dir / "good.fits"},
        {"info", dir / "three.fits", "--all-pages"},
        {"info", dir / "good.fits", "--json"},
        {"load", dir / "good.fits", "--raw", dir / "r.bin"},
        {"load", dir / "good.fits", "--raw", dir / "r.bin", "--json"},
        {"convert", "--out-dir", dir / "batch", dir / "good.fits"},
        {"convert", dir / "good.fits", "-", "--format", "pgm"},
    };
    for (const auto& args : commands) {
        for (const bool closed : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(args) + (closed ? ", closed" : ", /dev/full"));
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = closed ? -1 : ::open("/dev/full", O_WRONLY);
            const int err = ::open((dir / ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_TRUE(closed || out >= 0);
            const pid_t pid = tooltest::startTool(args, in, out, err);
            ::close(in);
            if (out >= 0) ::close(out);
            ::close(err);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(tooltest::waitTool(pid), 3);
            const std::string said = tooltest::readText(dir / ".err");
            EXPECT_NE(said.find("standard output: cannot write: "), std::string::npos) << said;
        }
    }
    // A failure keeps its own exit code, and its message still reaches
    // standard error when its JSON object cannot reach standard output.
    const int full = ::open("/dev/full", O_WRONLY);
    const int err = ::open((dir / ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = tooltest::startTool({"info", dir / "missing.fits", "--json"}, -1, full, err);
    ::close(full);
    ::close(err);
    EXPECT_EQ(tooltest::waitTool(pid), 3);
    EXPECT_NE(tooltest::readText(dir / ".err").find("missing.fits: cannot open the file"), std::string::npos);
    const pid_t refused = tooltest::startTool({"info", dir / "text.fits", "--json"}, -1, -1, -1);
    EXPECT_EQ(tooltest::waitTool(refused), 1);
}

TEST_F(ToolExit, APageBeyondTheLastSaysWhichPageWasWrittenUnlessQuiet) {
    writeBytes(dir / "three.fits", manyPages(2));
    auto r = run({"convert", dir / "three.fits", dir / "o.png", "--page", "7"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("no page 7; page 3 was written"), std::string::npos) << r.err;
    EXPECT_EQ(tooltest::readPng(dir / "o.png").width, 2);
    for (const auto& quiet : std::vector<std::vector<std::string>>{
             {"-q", "convert", dir / "three.fits", dir / "o.png", "--page", "7"},
             {"convert", dir / "three.fits", dir / "o.png", "--page", "7", "--quiet"}}) {
        r = run(quiet);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ToolExit, AFailingPageOfAllPagesIsNamedAndTheOthersAreWritten) {
    // The program leaves a page whose data is cut short out of its own
    // pages; the filter's pages keep it, and it fails when read.
    writeBytes(dir / "cut.fits", lastPageTruncated());
    const auto r = run({"convert", "--as-is", dir / "cut.fits", dir / "o.png", "--all-pages"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cut.fits: page 3: "), std::string::npos) << r.err;
    EXPECT_EQ(countOf(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(tooltest::readPng(dir / "o-1.png").width, 3);
    EXPECT_EQ(tooltest::readPng(dir / "o-2.png").width, 4);
    EXPECT_FALSE(fs::exists(dir / "o-3.png"));

    // Two pages failing for different causes: page 2's output is a folder
    // (exit 3), page 3's data is cut short (exit 1). The run ends with the
    // first failure's code, and names both.
    fs::create_directory(dir / "two-2.png");
    const auto two = run({"convert", "--as-is", dir / "cut.fits", dir / "two.png", "--all-pages"});
    EXPECT_EQ(two.exitCode, 3) << two.err;
    EXPECT_NE(two.err.find("cut.fits: page 2: "), std::string::npos) << two.err;
    EXPECT_NE(two.err.find("cut.fits: page 3: "), std::string::npos) << two.err;
    EXPECT_EQ(countOf(two.err, "\n"), 2u) << two.err;
    EXPECT_EQ(tooltest::readPng(dir / "two-1.png").width, 3);
}

TEST_F(ToolExit, RefusalsAreWordedFromTheCardTheStatusPointsAt) {
    struct Case {
        const char* what;
        Bytes file;
        std::string says;     // in the message
        std::string notSays;  // never in it
    };
    const std::vector<Case> cases = {
        {"a floating-point primary", fits::simpleImage(-32, 2, 2, {0, 0, 0, 0}),
         "BITPIX -32 (floating point) is not supported (the primary header)", ""},
        {"a 16-bit cube", fits::imageHdu(true, 16, {2, 2, 3}, std::vector<std::int64_t>(12, 1)),
         "third axis (NAXIS3 = 3) at BITPIX 16", ""},
        {"an empty primary", fits::emptyPrimary(), "the primary header has NAXIS = 0", ""},
        // The refusal comes from the extension: nothing in the primary
        // header is blamed for it.
        {"a floating-point extension",
         fits::join(
             {fits::simpleImage(8, 2, 2, {1, 2, 3, 4}, true), fits::imageExtension(-64, 2, 2, {0, 0, 0, 0})}),
         "unsupported BITPIX", "primary header"},
        {"a four-axis primary", fits::imageHdu(true, 8, {2, 2, 1, 2}, std::vector<std::int64_t>(8, 1)),
         "the primary header has NAXIS4 = 2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(dir / "refused.fits", c.file);
        // The filter's refusals: the program reads these pages itself.
        const auto r = run({"info", "--as-is", dir / "refused.fits"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (!c.notSays.empty()) {
            EXPECT_EQ(r.err.find(c.notSays), std::string::npos) << r.err;
        }
    }
}

TEST_F(ToolExit, ControlCharactersInNamesAreEscaped) {
    // ESC, a line end, a tab; U+009B (CSI, a C1 control) in UTF-8; and
    // U+00E9 and U+015B, whose second bytes are not controls.
    const std::string name =
        "a\x1b[31mb\nc\td\xc2\x9b"
        "2J\xc3\xa9\xc5\x9b.fits";
    const auto r = run({"info", dir / name});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("a\\x1b[31mb\\nc\\td\\xc2\\x9b2J\xc3\xa9\xc5\x9b.fits"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(countOf(r.err, "\n"), 1u) << r.err;

    // Also where the command line parser quotes an argument back.
    const auto parsed = run({"info", dir / "good.fits", "\x1b[2Jextra"});
    EXPECT_EQ(parsed.exitCode, 2);
    EXPECT_NE(parsed.err.find("\\x1b[2Jextra"), std::string::npos) << parsed.err;
    EXPECT_EQ(parsed.err.find('\x1b'), std::string::npos);

    writeBytes(dir / name, tinyFits());
    const auto listed = run({"info", dir / name});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    EXPECT_NE(listed.out.find("a\\x1b[31mb\\nc\\td\\xc2\\x9b2J\xc3\xa9\xc5\x9b.fits: FITS"),
              std::string::npos)
        << listed.out;
}

TEST_F(ToolExit, InfoListsAHundredPagesAndSaysHowToListTheRest) {
    writeBytes(dir / "many.fits", manyPages(149));
    const auto shortList = run({"info", dir / "many.fits"});
    ASSERT_EQ(shortList.exitCode, 0) << shortList.err;
    EXPECT_EQ(countOf(shortList.out, "  page "), 100u);
    EXPECT_NE(shortList.out.find("150 pages"), std::string::npos);
    EXPECT_NE(shortList.out.find("  page 100: "), std::string::npos);
    EXPECT_NE(shortList.out.find("50 more pages"), std::string::npos) << shortList.out;
    EXPECT_NE(shortList.out.find("--all-pages"), std::string::npos) << shortList.out;

    const auto all = run({"info", dir / "many.fits", "--all-pages", "--jobs", "1"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(countOf(all.out, "  page "), 150u);
    EXPECT_NE(all.out.find("  page 150: 4 x 1, "), std::string::npos);
    EXPECT_EQ(all.out.find("more pages"), std::string::npos);
    // Spread over threads, the listing is the same, in page order.
    EXPECT_EQ(run({"info", dir / "many.fits", "--all-pages", "--jobs", "4"}).out, all.out);

    // Converting every page, spread over threads, writes each of them.
    const auto pages = run({"convert", dir / "many.fits", dir / "p.png", "--all-pages", "--jobs", "4"});
    ASSERT_EQ(pages.exitCode, 0) << pages.err;
    for (int page = 2; page <= 150; ++page) {
        ASSERT_EQ(tooltest::readPng(dir / ("p-" + std::to_string(page) + ".png")).width, 1 + (page - 2) % 5)
            << page;
    }
}

// A pseudo-terminal for the program's standard error.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
    ~Terminal() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    int slave() const { return slave_; }

    // What the program wrote, waiting up to `wait` for `word` to appear.
    std::string readUntil(const std::string& word, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (text_.find(word) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(got));
        }
        return text_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string text_;
};

TEST_F(ToolExit, ProgressShowsOnATerminalOnceWorkInPartsTakesASecond) {
    writeBytes(dir / "first.fits", tinyFits(1));
    writeBytes(dir / "second.fits", tinyFits(2));
    writeBytes(dir / "three.fits", manyPages(2));
    // Each run's second output is a FIFO: its part waits until the test
    // reads it, so the run takes as long as the test wants.
    struct Case {
        const char* what;
        std::vector<std::string> args;  // OUT is replaced by the run's folder
        std::string fifo;               // in that folder
        std::string progress;           // what the progress line shows after a second
        std::string summary;            // on standard output at the end
    };
    const std::vector<Case> cases = {
        {"batch",
         {"convert", "--jobs", "1", "--out-dir", "OUT", dir / "first.fits", dir / "second.fits"},
         "second.png",
         "[1/2] " + (dir / "first.fits"),
         "converted 2 of 2 files"},
        {"all pages",
         {"convert", "--jobs", "1", "--all-pages", dir / "three.fits", "OUT/p.png"},
         "p-2.png",
         "[1/3] " + (dir / "three.fits") + " page 1",
         ""},
    };
    int runs = 0;
    for (const Case& c : cases) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (quiet ? ", quiet" : ""));
            Terminal terminal;
            if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal";
            const fs::path out = dir.path() / ("run" + std::to_string(++runs));
            fs::create_directory(out);
            ASSERT_EQ(::mkfifo((out / c.fifo).c_str(), 0600), 0);
            std::vector<std::string> args;
            for (std::string a : c.args) {
                if (a.rfind("OUT", 0) == 0) a = out.string() + a.substr(3);
                args.push_back(a);
            }
            if (quiet) args.insert(args.begin(), "--quiet");
            const int in = ::open("/dev/null", O_RDONLY);
            const int stdoutFile = ::open((dir / ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const pid_t pid = tooltest::startTool(args, in, stdoutFile, terminal.slave());
            ::close(in);
            ::close(stdoutFile);
            ASSERT_GT(pid, 0);
            const std::string seen = quiet ? terminal.readUntil("[", std::chrono::milliseconds(1800))
                                           : terminal.readUntil(c.progress, std::chrono::milliseconds(20000));
            if (quiet) {
                EXPECT_EQ(seen.find('['), std::string::npos) << seen;
            } else {
                EXPECT_NE(seen.find(c.progress), std::string::npos) << seen;
            }
            // Reading the FIFO lets the run finish. It is read without
            // blocking, so that a program that ended early cannot hang the
            // test.
            const int readEnd = ::open((out / c.fifo).c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(readEnd, 0);
            Bytes picture;
            int exitCode = -1;
            for (bool running = true; running;) {
                int status = 0;
                running = ::waitpid(pid, &status, WNOHANG) == 0;
                if (!running) exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                std::uint8_t buffer[65536];
                for (ssize_t got; (got = ::read(readEnd, buffer, sizeof buffer)) > 0;) {
                    picture.insert(picture.end(), buffer, buffer + got);
                }
                if (running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::close(readEnd);
            EXPECT_FALSE(picture.empty());
            EXPECT_EQ(exitCode, 0);
            EXPECT_NE(tooltest::readText(dir / ".out").find(c.summary), std::string::npos);
        }
    }
}

}  // namespace

#else
#include <gtest/gtest.h>

TEST(ToolExit, NeedsTheProgram) { GTEST_SKIP() << "configured without FITSFILTER_BUILD_TOOLS"; }
#endif
