// The POSIX kernel on real files, pipes and sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/kernel.h"
#include "pemrox/HugePages.h"

namespace {

constexpr char16_t kTag[] = u"Common\\Fit";

// A fresh directory per test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "pemrox_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

int64_t fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// A file of the given length with no data blocks behind it.
bool makeSparse(const std::string& path, int64_t length) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool made = fd >= 0 && ftruncate(fd, length) == 0;
    if (fd >= 0) close(fd);
    return made;
}

std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
}

// ---------------------------------------------------------------- open

TEST(KernelOpen, FlagTable) {
    TempDir dir;
    writeFile(dir.file("existing"), "0123456789");
    mkdir(dir.file("folder").c_str(), 0755);
    mkfifo(dir.file("fifo").c_str(), 0644);
    struct Case {
        const char* name;
        int32_t flags;
        int32_t mode;
        bool opens;
    } const cases[] = {
        {"existing", kOpenFlagsRead, kOpenModeRead, true},
        {"missing", kOpenFlagsRead, kOpenModeRead, false},
        {"folder", kOpenFlagsRead, kOpenModeRead, false},
        {"fifo", kOpenFlagsRead, kOpenModeRead, false},  // must not block either
        {"created", kOpenFlagsCreate, kOpenModeCreate, true},
        {"folder", kOpenFlagsCreate, kOpenModeCreate, false},
        {"fifo", kOpenFlagsCreate, kOpenModeCreate, false},
        // Pairs the filter never passes are refused, and create nothing.
        {"other1", kOpenFlagsRead, kOpenModeCreate, false},
        {"other2", kOpenFlagsCreate, kOpenModeRead, false},
        {"other3", 1, kOpenModeRead, false},
        {"other4", 0x102, 0, false},
        {"existing", 2, 0x180, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        const int32_t handle = kernelOpen(dir.file(c.name).c_str(), c.flags, c.mode);
        EXPECT_EQ(handle >= 0, c.opens);
        if (handle >= 0) {
            EXPECT_EQ(fcntl(handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(fcntl(handle, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(kernelClose(handle), 0);
        } else {
            EXPECT_EQ(handle, -1);
        }
    }
    EXPECT_EQ(fileSize(dir.file("other1")), -1);
    EXPECT_EQ(fileSize(dir.file("other4")), -1);
    EXPECT_EQ(fileSize(dir.file("existing")), 10);
    EXPECT_EQ(kernelOpen(nullptr, kOpenFlagsRead, kOpenModeRead), -1);
    EXPECT_EQ(kernelOpen("", kOpenFlagsCreate, kOpenModeCreate), -1);
}

TEST(KernelOpen, ReadHandleReadsAndRefusesWrites) {
    TempDir dir;
    writeFile(dir.file("f"), "SIMPLE");
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(handle, 0);
    char buffer[8] = {};
    EXPECT_EQ(kernelRead(handle, buffer, 8), 6);
    EXPECT_EQ(std::string(buffer, 6), "SIMPLE");
    EXPECT_EQ(kernelWrite(handle, "x", 1), -1);
    kernelClose(handle);
}

TEST(KernelOpen, CreateCutsALongerFileAndUsesTheUmask) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, std::string(10000, 'o'));
    const mode_t mask = umask(022);
    const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsCreate, kOpenModeCreate);
    umask(mask);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(fileSize(path), 0);  // cut at the open, before anything is written
    EXPECT_EQ(kernelSeek(handle, 0, kSeekStart), 0);
    EXPECT_EQ(kernelWrite(handle, "new", 3), 3);
    char byte = 0;
    EXPECT_EQ(kernelRead(handle, &byte, 1), -1);  // write-only
    kernelClose(handle);
    EXPECT_EQ(fileSize(path), 3);

    const int32_t fresh = kernelOpen(dir.file("g").c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_GE(fresh, 0);
    kernelClose(fresh);
    struct stat info {};
    ASSERT_EQ(stat(dir.file("g").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask));
}

TEST(KernelClose, ReportsBadHandles) {
    EXPECT_EQ(kernelClose(-1), -1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    EXPECT_EQ(kernelClose(fds[0]), 0);
    EXPECT_EQ(kernelClose(fds[0]), -1);
}

// ---------------------------------------------------------------- seek

TEST(KernelSeek, ResultIsTheNewPosition) {
    TempDir dir;
    writeFile(dir.file("f"), pattern(5000));
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(handle, 0);
    // Steps run in order on one handle: each starts where the last one left.
    struct Step {
        int64_t offset;
        int32_t origin;
        int32_t position;
    } const steps[] = {
        {0, kSeekEnd, 5000},      // the file's size
        {0, kSeekCurrent, 5000},  // asking moves nothing
        {100, kSeekStart, 100},
        {50, kSeekCurrent, 150},
        {-10, kSeekEnd, 4990},
        {1000, kSeekEnd, 6000},       // past the end: set and returned
        {-7000, kSeekCurrent, 6000},  // before the start: unchanged
        {-1, kSeekStart, 6000},
        {INT64_MIN, kSeekEnd, 6000},  // overflow downwards: unchanged
        {2880, kSeekStart, 2880},
        {int64_t{3} << 30, kSeekStart, INT32_MAX},  // beyond the limit: saturates
        {1, kSeekCurrent, INT32_MAX},
        {INT64_MAX, kSeekCurrent, INT32_MAX},  // overflow upwards: saturates
        {-2147480000, kSeekCurrent, 3647},
        {0, 3, -1},  // unknown origin: refused, nothing moves
        {0, kSeekCurrent, 3647},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("offset " + std::to_string(s.offset) + " origin " + std::to_string(s.origin));
        EXPECT_EQ(kernelSeek(handle, s.offset, s.origin), s.position);
    }
    // Reads follow the reported position.
    const std::string bytes = pattern(5000);
    char buffer[4] = {};
    ASSERT_EQ(kernelSeek(handle, 4998, kSeekStart), 4998);
    EXPECT_EQ(kernelRead(handle, buffer, 4), 2);
    EXPECT_EQ(std::string(buffer, 2), bytes.substr(4998, 2));
    ASSERT_EQ(kernelSeek(handle, 6000, kSeekStart), 6000);
    EXPECT_EQ(kernelRead(handle, buffer, 4), 0);
    kernelClose(handle);

    EXPECT_EQ(kernelSeek(-1, 0, kSeekCurrent), -1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(kernelSeek(fds[0], 0, kSeekStart), -1);  // cannot seek
    close(fds[0]);
    close(fds[1]);
}

TEST(KernelSeek, SeekPastTheEndThenWriteLeavesAHole) {
    TempDir dir;
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(kernelSeek(handle, 2880, kSeekStart), 2880);
    EXPECT_EQ(kernelWrite(handle, "E", 1), 1);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekEnd), 2881);
    kernelClose(handle);
    EXPECT_EQ(fileSize(dir.file("f")), 2881);
}

// Files at and beyond 2147483647 bytes, made sparse so that they cost no disk.
TEST(KernelLimit, LargeFilesNeverWrapIntoSmallPositions) {
    TempDir dir;
    const std::string atLimit = dir.file("at-limit");
    const std::string beyond = dir.file("beyond");
    if (!makeSparse(atLimit, INT32_MAX) || !makeSparse(beyond, int64_t{3} << 30)) {
        GTEST_SKIP() << "this file system cannot hold sparse files beyond 2 GiB";
    }
    const int32_t largest = kernelOpen(atLimit.c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(largest, 0);
    EXPECT_EQ(kernelSeek(largest, 0, kSeekEnd), INT32_MAX);
    {
        // The kernel's own handle, small reads (read ahead) and large ones.
        char tail[32] = {};
        EXPECT_EQ(kernelSeek(largest, -10, kSeekCurrent), INT32_MAX - 10);
        EXPECT_EQ(kernelRead(largest, tail, 16), 10);
        EXPECT_EQ(kernelRead(largest, tail, 16), 0);
        EXPECT_EQ(kernelSeek(largest, 5, kSeekCurrent), INT32_MAX);  // saturates
        EXPECT_EQ(kernelRead(largest, tail, 16), 0);
        std::string big(1 << 20, 'x');
        EXPECT_EQ(kernelSeek(largest, INT32_MAX - 100000, kSeekStart), INT32_MAX - 100000);
        EXPECT_EQ(kernelRead(largest, big.data(), 1 << 20), 100000);
        EXPECT_EQ(kernelSeek(largest, 0, kSeekCurrent), INT32_MAX);
    }
    kernelClose(largest);
    EXPECT_EQ(kernelOpen(beyond.c_str(), kOpenFlagsRead, kOpenModeRead), -1);

    // A descriptor that the host opened itself is held to the same limit.
    const int fd = open(beyond.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kernelSeek(fd, 0, kSeekEnd), INT32_MAX);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), INT32_MAX);  // the position itself saturated
    char buffer[16] = {};
    EXPECT_EQ(kernelRead(fd, buffer, 16), 0);  // no byte at or beyond the limit
    EXPECT_EQ(kernelWrite(fd, buffer, 16), 0);
    EXPECT_EQ(kernelSeek(fd, -10, kSeekCurrent), INT32_MAX - 10);
    EXPECT_EQ(kernelRead(fd, buffer, 16), 10);
    EXPECT_EQ(kernelSeek(fd, INT32_MAX - 4, kSeekStart), INT32_MAX - 4);
    EXPECT_EQ(kernelWrite(fd, "0123456789", 10), 4);
    close(fd);
    EXPECT_EQ(fileSize(beyond), int64_t{3} << 30);

    // A save that would grow past the limit stops there with a short write.
    const int32_t save = kernelOpen(beyond.c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_GE(save, 0);
    EXPECT_EQ(fileSize(beyond), 0);
    EXPECT_EQ(kernelSeek(save, INT32_MAX - 3, kSeekStart), INT32_MAX - 3);
    EXPECT_EQ(kernelWrite(save, "0123456789", 10), 3);
    EXPECT_EQ(kernelSeek(save, 0, kSeekEnd), INT32_MAX);
    kernelClose(save);
}

// ---------------------------------------------------------------- read and write loops

TEST(KernelTransfer, RefusesBadArguments) {
    TempDir dir;
    writeFile(dir.file("f"), "abc");
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(handle, 0);
    char buffer[4] = {};
    EXPECT_EQ(kernelRead(handle, buffer, -1), -1);
    EXPECT_EQ(kernelRead(handle, nullptr, 3), -1);
    EXPECT_EQ(kernelRead(handle, buffer, 0), 0);
    EXPECT_EQ(kernelRead(handle, nullptr, 0), 0);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekCurrent), 0);  // nothing moved so far
    EXPECT_EQ(kernelRead(-1, buffer, 3), -1);
    EXPECT_EQ(kernelWrite(-1, buffer, 3), -1);
    EXPECT_EQ(kernelWrite(handle, buffer, INT32_MIN), -1);
    kernelClose(handle);
}

TEST(KernelTransfer, ReadWaitsForEveryChunkOfAStream) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string bytes = pattern(20000);
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 997) {
            const size_t length = std::min<size_t>(997, bytes.size() - at);
            ASSERT_EQ(write(fds[1], bytes.data() + at, length), static_cast<ssize_t>(length));
            if (at % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(write(fds[1], "tail", 4), 4);
        close(fds[1]);
    });
    std::string received(bytes.size(), '\0');
    EXPECT_EQ(kernelRead(fds[0], received.data(), static_cast<int32_t>(received.size())), 20000);
    EXPECT_EQ(received, bytes);
    char rest[16] = {};
    EXPECT_EQ(kernelRead(fds[0], rest, 16), 4);  // short: the peer closed
    EXPECT_EQ(kernelRead(fds[0], rest, 16), 0);
    writer.join();
    close(fds[0]);
}

// Signals arrive without SA_RESTART, so blocked system calls return EINTR or a
// partial count; the services must carry on until the whole count has moved.
class KernelSignals : public ::testing::Test {
protected:
    static void onSignal(int) { signals.fetch_add(1); }
    void SetUp() override {
        signals = 0;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    }
    void TearDown() override { sigaction(SIGUSR1, &previous_, nullptr); }
    static inline std::atomic<int> signals{0};

private:
    struct sigaction previous_ {};
};

TEST_F(KernelSignals, ReadRestartsAfterAnInterruption) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        ASSERT_EQ(write(fds[1], "first half", 10), 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(reader, SIGUSR1);  // the reader is blocked for the rest
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(fds[1], "|last half", 10), 10);
    });
    char buffer[20] = {};
    EXPECT_EQ(kernelRead(fds[0], buffer, 20), 20);
    EXPECT_EQ(std::string(buffer, 20), "first half|last half");
    writer.join();
    EXPECT_GE(signals.load(), 1);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(KernelSignals, WriteCarriesOnAfterPartialCounts) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string bytes = pattern(1 << 20);  // far more than a pipe holds
    const pthread_t writerThread = pthread_self();
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        for (int round = 0; round < 5; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_kill(writerThread, SIGUSR1);
            const ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n > 0) received.append(chunk, static_cast<size_t>(n));
        }
        for (;;) {
            const ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(kernelWrite(fds[1], bytes.data(), static_cast<int32_t>(bytes.size())), 1 << 20);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_GE(signals.load(), 1);
    EXPECT_TRUE(received == bytes);
}

TEST(KernelTransfer, FileRoundTripAdvancesThePosition) {
    TempDir dir;
    const std::string bytes = pattern(3 * 2880 + 17);
    const int32_t out = kernelOpen(dir.file("f").c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_GE(out, 0);
    EXPECT_EQ(kernelWrite(out, bytes.data(), 2880), 2880);
    EXPECT_EQ(kernelSeek(out, 0, kSeekCurrent), 2880);
    EXPECT_EQ(kernelWrite(out, bytes.data() + 2880, 2 * 2880 + 17), 2 * 2880 + 17);
    kernelClose(out);
    const int32_t in = kernelOpen(dir.file("f").c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(in, 0);
    std::string card(80, '\0');
    std::string all;
    int32_t got = 0;
    while ((got = kernelRead(in, card.data(), 80)) == 80) all += card;
    EXPECT_EQ(got, static_cast<int32_t>(bytes.size() % 80));  // the short tail
    all.append(card, 0, static_cast<size_t>(got));
    EXPECT_EQ(all, bytes);
    EXPECT_EQ(kernelSeek(in, 0, kSeekCurrent), static_cast<int32_t>(bytes.size()));
    kernelClose(in);
}

// ---------------------------------------------------------------- positions and read-ahead

// Any sequence of seeks and reads on a kernel handle gives exactly the bytes
// and positions that the file and the seek rules give: reads of every size
// around the read-ahead's edges, after seeks in every direction, from
// inside and outside what was read ahead, and across the end of the file.
TEST(KernelReadAhead, ReadsAndSeeksFollowTheFile) {
    TempDir dir;
    const size_t length = 300007;  // several read-ahead buffers, not a multiple of anything
    const std::string bytes = pattern(length);
    writeFile(dir.file("f"), bytes);
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(handle, 0);
    const int32_t sizes[] = {1, 80, 79, 2880, 16383, 16384, 16385, 131071, 131072, 131073, 200000};
    uint64_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return seed >> 33;
    };
    int64_t position = 0;
    std::string buffer(200000, '\0');
    for (int step = 0; step < 3000; ++step) {
        const uint64_t choice = next() % 8;
        if (choice < 3) {
            // A seek: from the start, the current position or the end, by an
            // offset that may land before the start or past the end.
            const int32_t origin = static_cast<int32_t>(choice);
            const int64_t offset = static_cast<int64_t>(next() % (length + 6000)) - 3000 -
                                   (origin == kSeekEnd ? static_cast<int64_t>(length) : 0) -
                                   (origin == kSeekCurrent ? position : 0);
            const int64_t base =
                origin == kSeekStart ? 0 : (origin == kSeekCurrent ? position : int64_t(length));
            if (base + offset >= 0) position = base + offset;
            ASSERT_EQ(kernelSeek(handle, offset, origin), position) << "step " << step;
        } else {
            const int32_t count = sizes[next() % std::size(sizes)];
            const int64_t expected = std::clamp<int64_t>(static_cast<int64_t>(length) - position, 0, count);
            ASSERT_EQ(kernelRead(handle, buffer.data(), count), expected)
                << "step " << step << " at " << position;
            ASSERT_EQ(buffer.compare(0, static_cast<size_t>(expected), bytes,
                                     static_cast<size_t>(std::min<int64_t>(position, length)),
                                     static_cast<size_t>(expected)),
                      0)
                << "step " << step << " at " << position;
            position += expected;
            ASSERT_EQ(kernelSeek(handle, 0, kSeekCurrent), position);
        }
    }
    kernelClose(handle);
}

// A handle the host keeps open across two scans: a change made to the file
// in between (here through another descriptor) must be seen by the second
// scan, which starts by measuring the file.
TEST(KernelReadAhead, MeasuringTheFileForgetsWhatWasReadAhead) {
    TempDir dir;
    writeFile(dir.file("f"), std::string(2880, 'a'));
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(handle, 0);
    char card[80];
    ASSERT_EQ(kernelRead(handle, card, 80), 80);
    EXPECT_EQ(card[0], 'a');

    const int writer = ::open(dir.file("f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::pwrite(writer, std::string(2880, 'b').data(), 2880, 0), 2880);
    ::close(writer);

    EXPECT_EQ(kernelSeek(handle, 0, kSeekEnd), 2880);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekStart), 0);
    ASSERT_EQ(kernelRead(handle, card, 80), 80);
    EXPECT_EQ(card[0], 'b');
    kernelClose(handle);
}

// A card walk as the filter makes it: one card per block, two seeks per
// block, over a file whose blocks each begin with their own number.
TEST(KernelReadAhead, BlockWalkSeesEveryBlocksFirstCard) {
    TempDir dir;
    std::string bytes;
    for (int block = 0; block < 500; ++block) {
        std::string text = "BLOCK " + std::to_string(block);
        text.resize(2880, static_cast<char>('a' + block % 26));
        bytes += text;
    }
    writeFile(dir.file("f"), bytes);
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(handle, 0);
    char card[80];
    for (int block = 0; block < 500; ++block) {
        ASSERT_EQ(kernelRead(handle, card, 80), 80);
        ASSERT_EQ(std::string(card, 80), bytes.substr(static_cast<size_t>(block) * 2880, 80));
        const int32_t at = kernelSeek(handle, 0, kSeekCurrent);
        ASSERT_EQ(at, block * 2880 + 80);
        ASSERT_EQ(kernelSeek(handle, 2880 - at % 2880, kSeekCurrent), (block + 1) * 2880);
    }
    EXPECT_EQ(kernelRead(handle, card, 80), 0);
    kernelClose(handle);
}

// Writes through a kernel handle land where the seeks put them, and go to
// the file at once: another descriptor sees each one before the handle is
// closed.
TEST(KernelWrite, WritesLandAtTheTrackedPositionAndAreNotHeldBack) {
    TempDir dir;
    const std::string path = dir.file("f");
    const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(kernelWrite(handle, "0123456789", 10), 10);
    EXPECT_EQ(fileSize(path), 10);
    EXPECT_EQ(kernelSeek(handle, 4, kSeekStart), 4);
    EXPECT_EQ(kernelWrite(handle, "ab", 2), 2);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekCurrent), 6);
    EXPECT_EQ(kernelSeek(handle, 2, kSeekEnd), 12);
    EXPECT_EQ(kernelWrite(handle, "Z", 1), 1);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekEnd), 13);
    std::string seen(13, '?');
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(read(reader, seen.data(), 13), 13);
    close(reader);
    EXPECT_EQ(seen, std::string("0123ab6789\0\0Z", 13));
    kernelClose(handle);
}

// A write that the system cuts short fails in that very call, not later:
// with the file size limited to 10000 bytes, a row that crosses the limit
// is short and the next one fails outright.
TEST(KernelWrite, AFailedWriteIsReportedByTheCallThatMadeIt) {
    TempDir dir;
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_GE(handle, 0);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string row = pattern(2880);
    int32_t results[5] = {};
    for (int32_t& r : results) r = kernelWrite(handle, row.data(), 2880);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(results[0], 2880);
    EXPECT_EQ(results[1], 2880);
    EXPECT_EQ(results[2], 2880);
    EXPECT_EQ(results[3], 10000 - 3 * 2880);
    EXPECT_EQ(results[4], -1);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekCurrent), 10000);
    kernelClose(handle);
    EXPECT_EQ(fileSize(dir.file("f")), 10000);
}

// Once kernelClose has released a handle, a descriptor that the host opens
// and that the system gives the same number is the host's: the kernel moves
// its own offset, as for any descriptor it did not open.
TEST(KernelHandles, AReusedNumberIsAHostDescriptorAgain) {
    TempDir dir;
    writeFile(dir.file("f"), pattern(10000));
    const int32_t handle = kernelOpen(dir.file("f").c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(kernelSeek(handle, 5000, kSeekStart), 5000);
    EXPECT_EQ(lseek(handle, 0, SEEK_CUR), 0);  // the kernel's handle keeps its position itself
    kernelClose(handle);
    const int fd = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_EQ(fd, handle);  // the lowest free number
    EXPECT_EQ(kernelSeek(fd, 0, kSeekCurrent), 0);
    EXPECT_EQ(kernelSeek(fd, 300, kSeekStart), 300);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 300);
    char card[80];
    EXPECT_EQ(kernelRead(fd, card, 80), 80);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 380);
    EXPECT_EQ(std::string(card, 80), pattern(10000).substr(300, 80));
    close(fd);
}

// Handles on different files serve their own threads at the same time
// (under ThreadSanitizer this also checks the handle table).
TEST(KernelHandles, ThreadsOnDifferentHandles) {
    TempDir dir;
    constexpr int kThreads = 8;
    std::string contents[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        contents[t] = pattern(50000 + 977 * static_cast<size_t>(t));
        for (char& c : contents[t]) c = static_cast<char>(c ^ t);
        writeFile(dir.file(std::to_string(t).c_str()), contents[t]);
    }
    std::atomic<int> failures{0};
    std::thread threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        threads[t] = std::thread([&, t] {
            const std::string path = dir.file(std::to_string(t).c_str());
            for (int round = 0; round < 40; ++round) {
                const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
                if (handle < 0) {
                    ++failures;
                    return;
                }
                char card[80];
                for (size_t at = static_cast<size_t>(round) * 7; at + 80 <= contents[t].size(); at += 2880) {
                    if (kernelSeek(handle, static_cast<int64_t>(at), kSeekStart) !=
                            static_cast<int32_t>(at) ||
                        kernelRead(handle, card, 80) != 80 || contents[t].compare(at, 80, card, 80) != 0)
                        ++failures;
                }
                kernelClose(handle);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------- memory

TEST(KernelAlloc, RefusesNegativeAndOversizedProducts) {
    struct Case {
        int32_t count;
        int32_t size;
    } const refused[] = {
        {-1, 4},
        {4, -1},
        {-2, -3},  // a positive product of negatives too
        {INT32_MIN, 1},
        {2, 1 << 30},  // exactly 2^31
        {46341, 46341},
        {65536, 65536},  // would wrap to 2^31 + ... and to 0
        {INT32_MAX, INT32_MAX},
        {INT32_MAX, 2},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
        EXPECT_EQ(kernelAlloc(c.count, c.size, __LINE__, kTag), nullptr);
    }
}

TEST(KernelAlloc, EmptyBlocksAreRealAndBlocksAreUsable) {
    void* empty = kernelAlloc(0, 4, __LINE__, kTag);
    void* alsoEmpty = kernelAlloc(7, 0, __LINE__, kTag);
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(alsoEmpty, nullptr);
    EXPECT_NE(empty, alsoEmpty);
    auto* row = static_cast<uint8_t*>(kernelAlloc(1000, 4, __LINE__, kTag));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(row) % alignof(std::max_align_t), 0u);
    std::memset(row, 0xAB, 4000);  // every byte is ours (ASan checks the bound)
    EXPECT_EQ(kernelFree(row, __LINE__, kTag), 0);
    EXPECT_EQ(kernelFree(empty, __LINE__, kTag), 0);
    EXPECT_EQ(kernelFree(alsoEmpty, __LINE__, kTag), 0);
    EXPECT_EQ(kernelFree(nullptr, __LINE__, kTag), 0);
}

// Page-sized blocks: aligned, every byte usable, contents kept when a block
// grows into or shrinks out of the large kind.
TEST(KernelAlloc, LargeBlocksAreUsableAndReallocateAcrossKinds) {
    constexpr int32_t kLarge = 64 << 20;
    auto* page = static_cast<uint8_t*>(kernelAlloc(8192, 8192, __LINE__, kTag));
    ASSERT_NE(page, nullptr);
    // A mapped block starts on a huge page, at least a cache line; under
    // AddressSanitizer large blocks come from its allocator instead.
    if (pemrox::kMapLargeBlocks) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 64, 0u);
    }
    std::memset(page, 0x5A, kLarge);
    EXPECT_EQ(page[0], 0x5A);
    EXPECT_EQ(page[kLarge - 1], 0x5A);
    kernelFree(page, __LINE__, kTag);

    auto* block = static_cast<uint8_t*>(kernelAlloc(1, 1000, __LINE__, kTag));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 1000; ++i) block[i] = static_cast<uint8_t>(i * 3);
    auto* large = static_cast<uint8_t*>(kernelRealloc(block, 16 << 20, __LINE__, kTag));
    ASSERT_NE(large, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(large[i], static_cast<uint8_t>(i * 3));
    large[(16 << 20) - 1] = 7;
    auto* larger = static_cast<uint8_t*>(kernelRealloc(large, 40 << 20, __LINE__, kTag));
    ASSERT_NE(larger, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(larger[i], static_cast<uint8_t>(i * 3));
    EXPECT_EQ(larger[(16 << 20) - 1], 7);
    auto* small = static_cast<uint8_t*>(kernelRealloc(larger, 500, __LINE__, kTag));
    ASSERT_NE(small, nullptr);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(small[i], static_cast<uint8_t>(i * 3));
    EXPECT_EQ(kernelRealloc(small, -1, __LINE__, kTag), nullptr);
    EXPECT_EQ(small[499], static_cast<uint8_t>(499 * 3));
    kernelFree(small, __LINE__, kTag);
    EXPECT_EQ(kernelAlloc(2, INT32_MAX / 2 + 1, __LINE__, kTag), nullptr);  // still capped
}

// Where the system offers transparent huge pages on request, a large block
// is marked for them (the "hg" flag of its mapping).
TEST(KernelAlloc, LargeBlocksAskForHugePages) {
    std::string mode;
    if (FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
        char text[128] = {};
        if (std::fgets(text, sizeof text, f) != nullptr) mode = text;
        std::fclose(f);
    }
    if (mode.empty() || mode.find("[never]") != std::string::npos)
        GTEST_SKIP() << "no transparent huge pages on this system";
    if (!pemrox::kMapLargeBlocks) GTEST_SKIP() << "under AddressSanitizer large blocks come from its allocator";
    auto* page = static_cast<uint8_t*>(kernelAlloc(1, 32 << 20, __LINE__, kTag));
    ASSERT_NE(page, nullptr);
    const auto at = reinterpret_cast<uintptr_t>(page);
    bool inside = false;
    bool marked = false;
    if (FILE* f = std::fopen("/proc/self/smaps", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            uintptr_t low = 0, high = 0;
            if (std::sscanf(line, "%lx-%lx ", &low, &high) == 2 && std::strchr(line, '=') == nullptr) {
                inside = low <= at && at < high;
            } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
                marked = std::strstr(line, " hg") != nullptr;
            }
        }
        std::fclose(f);
    }
    kernelFree(page, __LINE__, kTag);
    EXPECT_TRUE(marked);
}

TEST(KernelRealloc, KeepsContentsAndTheOldBlockOnFailure) {
    auto* block = static_cast<uint8_t*>(kernelAlloc(1, 16, __LINE__, kTag));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i + 1);
    auto* grown = static_cast<uint8_t*>(kernelRealloc(block, 1 << 20, __LINE__, kTag));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(grown[i], i + 1);
    grown[(1 << 20) - 1] = 0x5A;
    auto* shrunk = static_cast<uint8_t*>(kernelRealloc(grown, 4, __LINE__, kTag));
    ASSERT_NE(shrunk, nullptr);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(shrunk[i], i + 1);
    EXPECT_EQ(kernelRealloc(shrunk, -1, __LINE__, kTag), nullptr);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(shrunk[i], i + 1);  // still valid
    void* empty = kernelRealloc(shrunk, 0, __LINE__, kTag);
    ASSERT_NE(empty, nullptr);
    kernelFree(empty, __LINE__, kTag);
    void* fresh = kernelRealloc(nullptr, 24, __LINE__, kTag);  // null: allocates
    ASSERT_NE(fresh, nullptr);
    std::memset(fresh, 0, 24);
    kernelFree(fresh, __LINE__, kTag);
}

// ---------------------------------------------------------------- bytes

TEST(KernelBytes, CompareCopyFill) {
    const char a[] = "XTENSION= 'IMAGE   '";
    const char b[] = "XTENSION= 'IMAGE   ?";
    EXPECT_EQ(kernelCompare(a, b, 19), 0);
    EXPECT_NE(kernelCompare(a, b, 20), 0);
    EXPECT_NE(kernelCompare("\x01", "\xff", 1), 0);  // bytes compare as unsigned, any sign will do
    EXPECT_EQ(kernelCompare(a, b, 0), 0);
    EXPECT_NE(kernelCompare(a, a, -1), 0);  // malformed: never a match
    EXPECT_NE(kernelCompare(nullptr, a, 4), 0);

    char card[82];
    std::memset(card, '#', sizeof card);
    EXPECT_EQ(kernelFill(card + 1, 0x20, 80), 0);
    EXPECT_EQ(card[0], '#');
    EXPECT_EQ(std::string(card + 1, 80), std::string(80, ' '));
    EXPECT_EQ(card[81], '#');
    EXPECT_EQ(kernelFill(card + 1, 0x100 | 'Z', 3), 0);  // only the low byte counts
    EXPECT_EQ(std::string(card + 1, 3), "ZZZ");
    EXPECT_EQ(kernelFill(card, 0, -1), -1);
    EXPECT_EQ(card[0], '#');

    EXPECT_EQ(kernelCopy(card + 1, "SIMPLE  ", 8), 0);
    EXPECT_EQ(std::string(card, 10), "#SIMPLE   ");
    EXPECT_EQ(kernelCopy(card + 3, card + 1, 8), 0);  // overlapping ranges
    EXPECT_EQ(std::string(card, 12), "#SISIMPLE   ");
    EXPECT_EQ(kernelCopy(card, "x", -1), -1);
    EXPECT_EQ(kernelCopy(card, nullptr, 1), -1);
    EXPECT_EQ(card[0], '#');
}

TEST(KernelPrepare, LeavesTheDescriptorAsTheFilterSetIt) {
    BitmapDescriptor bitmap{640, 480, 8, kOrientationFileOrder, kColorOrderGrey8};
    const BitmapDescriptor before = bitmap;
    EXPECT_EQ(kernelPrepare8BitBitmap(&bitmap), 0);
    EXPECT_EQ(std::memcmp(&bitmap, &before, sizeof bitmap), 0);
    EXPECT_EQ(kernelPrepare8BitBitmap(nullptr), -1);
}

}  // namespace
