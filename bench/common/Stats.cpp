// Timing and order statistics for both bench programs (see Stats.h).
#include "bench/common/Stats.h"

#include <algorithm>
#include <thread>

namespace bench {

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The standard lets hardware_concurrency return 0 when the count is unknown; compareCodecs divides
// by this number, so it must not be 0.
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

Summary summarise(std::vector<double> times) {
    Summary s;
    if (times.empty()) return s;
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    s.count = int(n);
    s.best = times.front();
    s.max = times.back();
    s.median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    // Nearest rank, counted from 1: 30 times give ceil(28.5) = 29, so index 28; 5 times give rank
    // 5, which is the maximum itself.
    const auto rank = size_t(std::ceil(0.95 * double(n)));
    s.p95 = times[std::min(rank == 0 ? 0 : rank - 1, n - 1)];
    return s;
}

std::optional<std::vector<double>> timeCalls(const std::function<bool()>& call, int reps, double alone) {
    const auto t0 = Clock::now();
    if (!call()) return std::nullopt;
    const double first = seconds(t0, Clock::now());
    // With the default limit of INFINITY this is never taken, and the warm-up's time is dropped.
    if (first > alone) return std::vector<double>{first};
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto start = Clock::now();
        if (!call()) return std::nullopt;
        times.push_back(seconds(start, Clock::now()));
    }
    // With reps of 0 this is an empty vector, not nullopt, and summarise turns it into NaN
    // figures.
    return times;
}

}  // namespace bench
