/*
 * Measures a function in a forked child, which sends its samples to the parent through a pipe. The
 * child calls the function once untimed, then reps times under the clock, and once more while a
 * second thread polls its resident memory, so the polling cannot disturb the timed calls. The
 * message is a 32-bit count, -1 for a failure, followed by that many Sample records. The parent
 * reports success only if all of them arrive and the child exits with 0. Memory that a case
 * allocates goes away with its child and does not affect later cases.
 */
#include "bench/Measure.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace fitsbench {
namespace {

// Crosses the pipe as raw bytes, so it must stay trivially copyable and free of pointers.
struct Sample {
    double seconds;
    int64_t peakKb;  // set on the first sample only
};

// Resident bytes of this process. smaps_rollup walks the page tables, so it
// is exact when read (statm's counters are per-processor estimates that can
// lag by megabytes).
int64_t residentBytes(int rollup) {
    char text[4096];
    // Reading at offset 0 gets fresh figures each time from one open descriptor. One byte is kept
    // back for the terminator that strstr needs.
    const ssize_t n = pread(rollup, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    // The newline ties the match to the start of a line. The figure is in kB, so "Rss: 2048 kB"
    // returns 2097152.
    const char* at = std::strstr(text, "\nRss:");
    return at == nullptr ? -1 : std::strtoll(at + 5, nullptr, 10) * 1024;
}

}  // namespace

// Setting the thresholds by hand also stops glibc from raising them as large blocks are freed.
// Large buffers then go back to the system on free, and a later call shows its full rise again.
void fixMallocThresholds() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// Returns bytes above the level before the call, or -1 if the kernel file cannot be opened. It is
// a polled figure, so a peak shorter than the gap between two readings does not show. The result
// of fn is ignored.
int64_t peakRise(const std::function<bool()>& fn) {
    const int statm = open("/proc/self/smaps_rollup", O_RDONLY);
    if (statm < 0) return -1;
    const int64_t before = residentBytes(statm);
    std::atomic<bool> done{false};
    std::atomic<int64_t> peak{before};
    std::thread sampler([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const int64_t now = residentBytes(statm);
            if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
        }
    });
    fn();
    done = true;
    // The sampler uses statm and peak, so it has to end before the descriptor is closed and the
    // final value is read.
    sampler.join();
    close(statm);
    return peak.load() - before;
}

Result measure(const std::function<bool()>& fn, int reps) {
    Result result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<Sample> samples;
        // The untimed call takes the one-off costs, such as first page faults. If it fails, the
        // loop does not start.
        bool ok = fn();
        for (int i = 0; i < reps && ok; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ok = fn();
            const auto t1 = std::chrono::steady_clock::now();
            samples.push_back({std::chrono::duration<double>(t1 - t0).count(), 0});
        }
        if (ok && !samples.empty()) {
            const int64_t rise = peakRise(fn);
            samples[0].peakKb = rise < 0 ? -1 : rise / 1024;
        }
        const int32_t count = ok ? int32_t(samples.size()) : -1;
        bool sent = write(fds[1], &count, sizeof count) == sizeof count;
        if (ok && sent) {
            const auto bytes = samples.size() * sizeof(Sample);
            sent = write(fds[1], samples.data(), bytes) == ssize_t(bytes);
        }
        // _exit skips the exit handlers and stdio flushing inherited from the parent, whose
        // buffered output would otherwise appear twice.
        _exit(sent ? 0 : 1);
    }
    // While the parent held the write end open, its read would never see the end of the pipe if
    // the child died early.
    close(fds[1]);
    int32_t count = -1;
    std::vector<Sample> samples;
    if (read(fds[0], &count, sizeof count) == sizeof count && count > 0) {
        samples.resize(size_t(count));
        const auto bytes = samples.size() * sizeof(Sample);
        size_t got = 0;
        // The pipe is drained before waitpid, because a child with more samples than the pipe can
        // hold blocks in write until they are read.
        while (got < bytes) {
            const ssize_t n = read(fds[0], reinterpret_cast<char*>(samples.data()) + got, bytes - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got != bytes) samples.clear();
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (samples.empty() || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return result;
    std::vector<double> times;
    for (const Sample& s : samples) times.push_back(s.seconds);
    std::sort(times.begin(), times.end());
    result.ok = true;
    result.reps = int(times.size());
    // With an even count this is the upper of the two middle values: 1, 2, 3 and 10 give 3, and a
    // spread of (10 - 1) / 3 = 3.
    result.median = times[times.size() / 2];
    result.spread = (times.back() - times.front()) / result.median;
    result.peakKb = samples[0].peakKb;
    return result;
}

}  // namespace fitsbench
