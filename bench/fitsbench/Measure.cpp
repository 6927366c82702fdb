// The forked child that times one case and samples its memory (see
// Measure.h).
#include "bench/fitsbench/Measure.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "bench/common/Files.h"

namespace fitsbench {
namespace {

// What the child sends back: its timed calls (none when a call failed) and
// the peak rise of one more call; at most the first 1024 calls are kept.
struct ChildReport {
    int32_t count;
    int64_t peakKb;
    double seconds[1024];
};

// Resident bytes of this process. smaps_rollup walks the page tables, so it
// is exact when read (statm's counters are per-processor estimates that can
// lag by megabytes).
int64_t residentBytes(int rollup) {
    char text[4096];
    const ssize_t n = pread(rollup, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* at = std::strstr(text, "\nRss:");
    return at == nullptr ? -1 : std::strtoll(at + 5, nullptr, 10) * 1024;
}

}  // namespace

void fixMallocThresholds() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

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
        const auto times = bench::timeCalls(fn, reps);
        ChildReport report{-1, -1, {}};
        if (times && !times->empty()) {
            const int64_t rise = peakRise(fn);
            report.peakKb = rise < 0 ? -1 : rise / 1024;
            report.count = int32_t(std::min(times->size(), std::size(report.seconds)));
            std::copy_n(times->begin(), report.count, report.seconds);
        }
        const bool sent = write(fds[1], &report, sizeof report) == ssize_t(sizeof report);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    ChildReport report{-1, -1, {}};
    const bool got = bench::readAll(fds[0], reinterpret_cast<uint8_t*>(&report), sizeof report);
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (!got || report.count <= 0 || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return result;
    result.ok = true;
    result.times = bench::summarise({report.seconds, report.seconds + report.count});
    result.peakKb = report.peakKb;
    return result;
}

}  // namespace fitsbench
