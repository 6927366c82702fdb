// Measuring one case: it runs in a forked child, which makes one warm-up
// call, then the timed calls, then one more call under a memory sampler.
//
// Peak memory is the largest rise of the child's resident size over that
// extra, untimed call, sampled by a second thread as fast as it can read
// /proc/self/smaps_rollup: the call's own memory, not what the process held
// before. (The system's high-water mark, VmHWM, is not used: it is only
// brought up to date at some unmaps and misses blocks that come and go
// between them.) Blocks that live for less than a sampling interval (a
// fraction of a millisecond) can be missed; the page buffers cannot.
#pragma once

#include <cstdint>
#include <functional>

#include "bench/common/Stats.h"

namespace fitsbench {

struct Result {
    bool ok = false;
    bench::Summary times;  // seconds
    int64_t peakKb = -1;   // peak rise over one untimed call
};

// Runs fn in a forked child: one warm-up call, then reps timed calls. Not
// ok when a call fails or the child does not report.
Result measure(const std::function<bool()>& fn, int reps);

// The largest rise of the resident size while fn runs once, in bytes; -1
// when the size cannot be read.
int64_t peakRise(const std::function<bool()>& fn);

// Fixes glibc's mmap and trim thresholds, which it would otherwise raise
// after the first large free and then keep later blocks in its heap, where
// a call's memory no longer shows as a rise of the resident size. Called
// once, before any case runs.
void fixMallocThresholds();

}  // namespace fitsbench
