// End-to-end tests of where the fitsfilter program writes: special files
// written in place and never renamed over, "-" as standard output, links
// kept, permissions carried over, inputs never overwritten, and no
// temporary file left behind by a failure or a signal.
#ifdef FITSFILTER_TOOL_PATH

#include "e2e/tool/Pictures.h"
#include "e2e/tool/ToolRunner.h"
#include "support/FitsBuilder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tooltest::Picture;
using tooltest::readBytes;
using tooltest::TempDir;
using tooltest::writeBytes;
using Bytes = std::vector<std::uint8_t>;

Bytes fitsFile(int width, int height) {
    std::vector<std::int64_t> values;
    for (int i = 0; i < width * height; ++i) values.push_back((i * 37) % 251);
    return fits::simpleImage(8, width, height, values);
}

Picture greyPicture(int width, int height) {
    Picture p{width, height, 1, {}};
    for (int i = 0; i < width * height; ++i) p.samples.push_back(static_cast<std::uint8_t>((i * 11) % 256));
    return p;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

struct Result {
    int exitCode = -1;
    Bytes out;
    std::string err;
};

class ToolOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir / "tmp");
        writeBytes(dir / "in.fits", fitsFile(40, 30));
        tooltest::writePng(dir / "in.png", greyPicture(40, 30));
    }

    // Runs the program with TMPDIR in the test's folder, standard output and
    // error captured.
    Result run(const std::vector<std::string>& args) {
        const std::string outPath = dir / ".out";
        const std::string errPath = dir / ".err";
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t pid = tooltest::startTool(args, in, out, err, {"TMPDIR=" + (dir / "tmp")});
        ::close(in);
        ::close(out);
        ::close(err);
        Result r;
        r.exitCode = pid > 0 ? tooltest::waitTool(pid) : -1;
        r.out = readBytes(outPath);
        r.err = tooltest::readText(errPath);
        fs::remove(outPath);
        fs::remove(errPath);
        return r;
    }

    // What the program writes for `args` whose last output is `out`, when
    // that output is a plain new file.
    Bytes reference(std::vector<std::string> args, std::size_t outIndex) {
        args[outIndex] = dir / "reference.out";
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Bytes bytes = readBytes(dir / "reference.out");
        fs::remove(dir / "reference.out");
        return bytes;
    }

    // Whatever the test leaves aside, no temporary file may remain.
    void TearDown() override {
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "a spooled output was left behind";
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
        }
    }

    TempDir dir;
};

// Each way to write: the arguments, and where among them the output is.
struct Writing {
    const char* what;
    std::vector<std::string> args;  // "OUT" is replaced by the output
};

std::vector<Writing> writings(const TempDir& dir) {
    return {
        {"load --raw", {"load", dir / "in.fits", "--raw", "OUT"}},
        {"FITS to PGM", {"convert", dir / "in.fits", "OUT", "--format", "pgm"}},
        {"FITS to PNG", {"convert", dir / "in.fits", "OUT", "--format", "png"}},
        {"PNG to FITS", {"convert", dir / "in.png", "OUT", "--format", "fits"}},
    };
}

std::vector<std::string> withOutput(std::vector<std::string> args, const std::string& out,
                                    std::size_t& index) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "OUT") {
            args[i] = out;
            index = i;
        }
    }
    return args;
}

TEST_F(ToolOutputs, AFifoIsWrittenInPlaceAndStaysAFifo) {
    for (const Writing& w : writings(dir)) {
        SCOPED_TRACE(w.what);
        const std::string fifo = dir / "out.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const ino_t inode = statOf(fifo).st_ino;
        std::size_t index = 0;
        const auto args = withOutput(w.args, fifo, index);
        const Bytes expected = reference(args, index);

        // The read end is open before the program starts, without blocking,
        // so that a program that replaces the FIFO cannot hang the test.
        const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(readEnd, 0);
        Bytes received;
        std::atomic<bool> finished{false};
        std::thread reader([&] {
            std::uint8_t buffer[65536];
            for (;;) {
                const ssize_t got = ::read(readEnd, buffer, sizeof buffer);
                if (got > 0) {
                    received.insert(received.end(), buffer, buffer + got);
                } else if (finished) {
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        const Result r = run(args);
        finished = true;
        reader.join();
        ::close(readEnd);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(received, expected);
        const struct stat after = statOf(fifo);
        EXPECT_TRUE(S_ISFIFO(after.st_mode));
        EXPECT_EQ(after.st_ino, inode);
        fs::remove(fifo);
    }
}

// A device node of the test's own, so that a regression cannot replace the
// system's /dev/null or /dev/full. Empty when nodes cannot be made here.
std::string makeDevice(const TempDir& dir, const std::string& name, unsigned minor, std::string& why) {
    const std::string path = dir / name;
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
        why = "cannot make a device node (" + std::string(std::strerror(errno)) + "); needs root";
        return {};
    }
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        why = "device nodes cannot be opened in " + dir.path().string() + " (" + std::strerror(errno) + ")";
        return {};
    }
    ::close(fd);
    return path;
}

TEST_F(ToolOutputs, ANullDeviceIsWrittenAndNeverReplaced) {
    std::string why;
    const std::string null = makeDevice(dir, "null", 3, why);
    if (null.empty()) GTEST_SKIP() << why;
    for (const Writing& w : writings(dir)) {
        SCOPED_TRACE(w.what);
        std::size_t index = 0;
        const Result r = run(withOutput(w.args, null, index));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const struct stat after = statOf(null);
        EXPECT_TRUE(S_ISCHR(after.st_mode));
        EXPECT_EQ(after.st_rdev, makedev(1, 3));
    }
}

TEST_F(ToolOutputs, WriteFailuresNameTheUsersFileAndTheSystemsReason) {
    std::string why;
    const std::string full = makeDevice(dir, "full", 7, why);
    if (full.empty()) GTEST_SKIP() << why;
    for (const Writing& w : writings(dir)) {
        SCOPED_TRACE(w.what);
        std::size_t index = 0;
        const Result r = run(withOutput(w.args, full, index));
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find(full), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(".tmp-"), std::string::npos) << r.err;
        EXPECT_TRUE(S_ISCHR(statOf(full).st_mode));
    }
}

TEST_F(ToolOutputs, DashIsStandardOutputForEveryOutput) {
    std::vector<Writing> all = writings(dir);
    all.push_back({"FITS to PPM", {"convert", dir / "in.fits", "OUT", "--format", "ppm"}});
    all.push_back({"FITS to PAM", {"convert", dir / "in.fits", "OUT", "--format", "pam"}});
    for (const Writing& w : all) {
        SCOPED_TRACE(w.what);
        std::size_t index = 0;
        const auto args = withOutput(w.args, "-", index);
        const Bytes expected = reference(args, index);
        ASSERT_FALSE(expected.empty());
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_FALSE(fs::exists(dir / "-"));
    }
    // Standard output is named only with a format.
    const Result r = run({"convert", dir / "in.fits", "-"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--format"), std::string::npos) << r.err;
}

TEST_F(ToolOutputs, ALinkStaysAndItsTargetIsReplacedInItsOwnFolder) {
    fs::create_directories(dir / "real/deeper");
    const std::string target = dir / "real/deeper/picture.pgm";
    tooltest::writeText(target, "old");
    // A relative link to a relative link to the file.
    fs::create_symlink("deeper/picture.pgm", dir / "real/hop.pgm");
    fs::create_symlink("real/hop.pgm", dir / "out.pgm");
    const Result r = run({"convert", dir / "in.fits", dir / "out.pgm"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "out.pgm"));
    EXPECT_EQ(fs::read_symlink(dir / "out.pgm"), "real/hop.pgm");
    EXPECT_EQ(fs::read_symlink(dir / "real/hop.pgm"), "deeper/picture.pgm");
    EXPECT_EQ(tooltest::parsePgm8(readBytes(target)).width, 40);

    // A link to a name that does not exist yet makes that file.
    fs::create_symlink("made.pgm", dir / "dangling.pgm");
    ASSERT_EQ(run({"convert", dir / "in.fits", dir / "dangling.pgm"}).exitCode, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.pgm"));
    EXPECT_EQ(tooltest::parsePgm8(readBytes(dir / "made.pgm")).height, 30);
}

TEST_F(ToolOutputs, AReplacedFileKeepsItsPermissionsAndOwner) {
    const bool root = ::geteuid() == 0;
    for (const mode_t mode : {0640, 0604, 0600, 0755, 02755}) {
        SCOPED_TRACE(mode);
        for (const char* name : {"out.png", "out.fits"}) {
            const std::string out = dir / name;
            tooltest::writeText(out, "old");
            // The owner first: changing it clears the set-group-ID bit.
            if (root) {
                ASSERT_EQ(::chown(out.c_str(), 4321, 4322), 0);
            }
            ASSERT_EQ(::chmod(out.c_str(), mode), 0);
            ASSERT_EQ(statOf(out).st_mode & 07777, mode);
            const std::string in = std::string(name) == "out.png" ? dir / "in.fits" : dir / "in.png";
            const Result r = run({"convert", in, out});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const struct stat st = statOf(out);
            EXPECT_EQ(st.st_mode & 07777, mode) << name;
            if (root) {
                EXPECT_EQ(st.st_uid, 4321u) << name;
                EXPECT_EQ(st.st_gid, 4322u) << name;
            }
            EXPECT_GT(st.st_size, 3);
        }
    }
    // A new file gets what the umask leaves of 0666.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_EQ(run({"convert", dir / "in.fits", dir / "new.png"}).exitCode, 0);
    EXPECT_EQ(statOf(dir / "new.png").st_mode & 07777, 0666 & ~mask);
    // Under the umask the program runs with, not a usual one.
    for (const auto& [in, name] :
         {std::pair{dir / "in.fits", "private.png"}, {dir / "in.png", "private.fits"}}) {
        SCOPED_TRACE(name);
        const mode_t saved = ::umask(077);
        const Result r = run({"convert", in, dir / name});
        ::umask(saved);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(statOf(dir / name).st_mode & 07777, 0600u);
    }
}

TEST_F(ToolOutputs, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
    // a.fits becomes ./a.png and a.png becomes ./a.fits: each output is the
    // other input.
    fs::create_directory(dir / "batch");
    const Bytes fits = fitsFile(5, 4);
    writeBytes(dir / "batch/a.fits", fits);
    tooltest::writePng(dir / "batch/a.png", greyPicture(6, 3));
    const Bytes png = readBytes(dir / "batch/a.png");
    writeBytes(dir / "batch/b.fits", fits);
    Result r = run({"convert", "--out-dir", dir / "batch", dir / "batch/b.fits", dir / "batch/a.fits",
                    dir / "batch/a.png"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("a.png"), std::string::npos) << r.err;
    EXPECT_EQ(readBytes(dir / "batch/a.fits"), fits);
    EXPECT_EQ(readBytes(dir / "batch/a.png"), png);
    EXPECT_FALSE(fs::exists(dir / "batch/b.png")) << "the batch started before refusing";

    // The same file under another name: a hard link, a symbolic link.
    fs::create_hard_link(dir / "in.fits", dir / "hard.png");
    fs::create_symlink("in.fits", dir / "soft.pgm");
    fs::create_symlink("in.fits", dir / "soft.bin");
    const Bytes original = readBytes(dir / "in.fits");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"convert", dir / "in.fits", dir / "hard.png"},
             {"convert", dir / "in.fits", dir / "soft.pgm"},
             {"load", dir / "in.fits", "--raw", dir / "soft.bin"},
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        r = run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("input"), std::string::npos) << r.err;
        EXPECT_EQ(readBytes(dir / "in.fits"), original);
    }
}

// "-" is the file the shell opened for standard input or output: an input
// and an output of one run are compared by identity whichever way each is
// named (convert - x < x, convert x - >> x), for every command that
// writes to standard output.
TEST_F(ToolOutputs, StandardInputAndOutputAreComparedWithTheRunsFiles) {
    const Bytes fits = readBytes(dir / "in.fits");
    const Bytes png = readBytes(dir / "in.png");
    struct Case {
        std::vector<std::string> args;
        std::string input;   // the file standard input reads, or ""
        std::string output;  // the file standard output appends to, or ""
        std::string words;   // in the refusal
    };
    const std::vector<Case> cases = {
        {{"convert", "-", dir / "in.png", "--format", "png"},
         dir / "in.png",
         "",
         "in.png: is the input standard input"},
        {{"convert", "-", dir / "in.fits"}, dir / "in.fits", "", "in.fits: is the input standard input"},
        {{"convert", dir / "in.fits", "-", "--format", "pgm"},
         "",
         dir / "in.fits",
         "standard output: is the input " + (dir / "in.fits")},
        {{"convert", "-", "-", "--format", "pgm"},
         dir / "in.fits",
         dir / "in.fits",
         "standard output: is the input standard input"},
        {{"load", "-", "--raw", "-"}, dir / "in.fits", dir / "in.fits", "standard output: is the input"},
        {{"load", dir / "in.fits", "--raw", dir / "rows.bin"},
         "",
         dir / "in.fits",
         "standard output: is the input"},
        {{"load", "-", "--raw", dir / "in.fits"},
         dir / "in.fits",
         "",
         "in.fits: is the input standard input"},
        {{"info", dir / "in.fits"}, "", dir / "in.fits", "standard output: is the input"},
        {{"info", "-", "--json"}, dir / "in.fits", dir / "in.fits", "standard output: is the input"},
        {{"convert", "--out-dir", dir / "batch", dir / "in.fits"},
         "",
         dir / "in.fits",
         "standard output: is the input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const int in = ::open(c.input.empty() ? "/dev/null" : c.input.c_str(), O_RDONLY);
        const int out = c.output.empty() ? ::open((dir / ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                         : ::open(c.output.c_str(), O_WRONLY | O_APPEND);
        const int err = ::open((dir / ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t pid = tooltest::startTool(c.args, in, out, err, {"TMPDIR=" + (dir / "tmp")});
        ::close(in);
        ::close(out);
        ::close(err);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(tooltest::waitTool(pid), 2);
        const std::string said = tooltest::readText(dir / ".err");
        EXPECT_NE(said.find(c.words), std::string::npos) << said;
        EXPECT_NE(said.find("it was left as it was"), std::string::npos) << said;
        EXPECT_EQ(readBytes(dir / "in.fits"), fits);
        EXPECT_EQ(readBytes(dir / "in.png"), png);
        EXPECT_FALSE(fs::exists(dir / "rows.bin"));
        EXPECT_FALSE(fs::exists(dir / "batch/in.png"));
        fs::remove(dir / ".out");
        fs::remove(dir / ".err");
    }
    // Standard input and output that are other files, or pipes, are no
    // input of the run.
    const Result r = run({"convert", dir / "in.fits", "-", "--format", "pgm"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Marks a folder immutable (root may write anywhere else), or read-only
// for anyone else, for its lifetime; ok() is false when neither can be.
class UnwritableFolder {
public:
    explicit UnwritableFolder(const std::string& path) : path_(path) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(path.c_str(), 0555) == 0;
            return;
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~UnwritableFolder() {
        if (immutable_) {
            int flags = 0;
            if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
            }
        } else if (ok_) {
            ::chmod(path_.c_str(), 0755);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    bool immutable_ = false;
};

// Whatever way one job of a batch fails, it is that file's failure: the
// batch goes on, exits 5, and leaves no temporary file behind (TearDown).
TEST_F(ToolOutputs, EveryWayAJobOfABatchFailsIsThatFilesFailure) {
    // 200 x 200 8-bit: a 43 KB input whose PPM is 120 KB, more than the
    // 100 KB a file may have below: its write fails once its temporary
    // file holds 100 KB.
    writeBytes(dir / "big.fits", fitsFile(200, 200));
    writeBytes(dir / "small.fits", fitsFile(4, 3));
    writeBytes(dir / "other.fits", fitsFile(5, 2));
    writeBytes(dir / "folder.fits", fitsFile(3, 3));
    fs::create_directories(dir / "out/folder.ppm");
    fs::create_directory(dir / "locked");
    struct Case {
        const char* what;
        std::string outDir;
        std::string input;  // the file that fails, among small.fits and other.fits
        std::string words;  // its message
    };
    const std::vector<Case> cases = {
        {"an output name that is a folder", dir / "out", dir / "folder.fits", "folder.ppm: is a directory"},
        {"an input that is gone", dir / "out", dir / "vanished.fits", "vanished.fits: cannot open the file"},
        {"a write that fails after the temporary file was made", dir / "out", dir / "big.fits",
         "big.ppm: cannot write: " + std::string(std::strerror(EFBIG))},
    };
    // "W x H" of a binary PPM with every sample present; "" for anything else.
    auto ppmSize = [](const Bytes& bytes) -> std::string {
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::string magic;
        int width = 0, height = 0, maxval = 0;
        in >> magic >> width >> height >> maxval;
        in.get();
        const auto samples = static_cast<std::size_t>(width * height * 3);
        if (magic != "P6" || !in || bytes.size() != static_cast<std::size_t>(in.tellg()) + samples) return "";
        return std::to_string(width) + " x " + std::to_string(height);
    };
    auto runBatch = [&](const std::string& outDir, const std::string& failing) {
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        rlimit limited = before;
        limited.rlim_cur = 100 * 1024;
        // Inherited by the program: writes past the limit fail with EFBIG
        // instead of ending it.
        ::setrlimit(RLIMIT_FSIZE, &limited);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        const Result r = run({"convert", "--jobs", "2", "--format", "ppm", "--out-dir", outDir,
                              dir / "small.fits", failing, dir / "other.fits"});
        std::signal(SIGXFSZ, previous);
        ::setrlimit(RLIMIT_FSIZE, &before);
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = runBatch(c.outDir, c.input);
        EXPECT_EQ(r.exitCode, 5) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "converted 2 of 3 files; 1 failed\n");
        EXPECT_EQ(ppmSize(readBytes(dir / "out/small.ppm")), "4 x 3");
        EXPECT_EQ(ppmSize(readBytes(dir / "out/other.ppm")), "5 x 2");
        fs::remove(dir / "out/small.ppm");
        fs::remove(dir / "out/other.ppm");
    }
    // A folder that cannot be written into fails every file, each on its own.
    UnwritableFolder locked(dir / "locked");
    if (!locked.ok()) GTEST_SKIP() << "no folder can be made unwritable here";
    const Result r = runBatch(dir / "locked", dir / "big.fits");
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_NE(r.err.find("small.ppm: cannot write in " + (dir / "locked")), std::string::npos) << r.err;
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "converted 0 of 3 files; 3 failed\n");
}

TEST_F(ToolOutputs, TemporaryNamesFitTheLongestOutputName) {
    long nameMax = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) nameMax = 255;
    for (const char* ext : {".png", ".fits"}) {
        const std::string name = std::string(static_cast<std::size_t>(nameMax) - std::strlen(ext), 'n') + ext;
        const std::string in = std::string(ext) == ".png" ? dir / "in.fits" : dir / "in.png";
        const Result r = run({"convert", in, dir / name});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fs::exists(dir / name));
    }
}

TEST_F(ToolOutputs, ALoadThatDeliversNothingLeavesAnExistingFileAlone) {
    Bytes text(2880, ' ');
    writeBytes(dir / "text.fits", text);
    const std::string raw = dir / "rows.bin";
    tooltest::writeText(raw, "keep");
    for (const auto& [input, exitCode] : {std::pair{dir / "text.fits", 1}, {dir / "missing.fits", 3}}) {
        SCOPED_TRACE(input);
        const Result r = run({"load", input, "--raw", raw});
        EXPECT_EQ(r.exitCode, exitCode) << r.err;
        if (exitCode == 1) {
            EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
        }
        EXPECT_EQ(tooltest::readText(raw), "keep");
    }
}

TEST_F(ToolOutputs, SignalsRemoveTemporaryFilesAndEndTheProgram) {
    // A FITS file too large for a pipe, written to standard output: the
    // program spools it and then blocks on the pipe no one reads.
    tooltest::writePng(dir / "large.png", greyPicture(400, 400));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open((dir / ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t pid = tooltest::startTool({"convert", dir / "large.png", "-", "--format", "fits"}, in,
                                              pipeFds[1], err, {"TMPDIR=" + (dir / "tmp")});
        ::close(in);
        ::close(err);
        ::close(pipeFds[1]);
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fs::is_empty(dir / "tmp") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_FALSE(fs::is_empty(dir / "tmp")) << "no spooled output appeared";
        ::kill(pid, sig);
        EXPECT_EQ(tooltest::waitTool(pid), 128 + sig);
        ::close(pipeFds[0]);
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        fs::remove(dir / ".err");
    }
}

}  // namespace

#else
#include <gtest/gtest.h>

TEST(ToolOutputs, NeedsTheProgram) { GTEST_SKIP() << "configured without FITSFILTER_BUILD_TOOLS"; }
#endif
