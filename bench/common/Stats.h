// Timing and the statistics of repeated runs, for both bench programs: the
// clock, the timed-calls loop (one warm-up, then the repetitions) and the
// summary a table prints (best, median, 95th percentile, maximum, spread).
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to);

// The machine's hardware threads, at least 1.
unsigned cores();

// The order statistics of a set of times, in seconds; NaN when empty. The
// median of an even count is the mean of the middle two; p95 is the nearest
// rank at 95 %.
struct Summary {
    int count = 0;
    double best = NAN;
    double median = NAN;
    double p95 = NAN;
    double max = NAN;
    // (max - best) / median: how far apart the runs lay.
    double spread() const { return (max - best) / median; }
};

Summary summarise(std::vector<double> times);

// One untimed warm-up call, then reps timed calls of call; empty when a call
// fails. When the warm-up alone takes more than `alone` seconds it is timed
// and is the only run, for peers slow enough that repeating them costs
// minutes and teaches nothing.
std::optional<std::vector<double>> timeCalls(const std::function<bool()>& call, int reps,
                                             double alone = INFINITY);

}  // namespace bench
