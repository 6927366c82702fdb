// The host's one pool of worker threads: every part runs exactly once,
// slots are never shared by two threads at once, the lowest failing part's
// exception is the one rethrown, and calls made from inside a part finish
// (they find fewer helpers, never a deadlock). Run under ThreadSanitizer
// too.
#ifdef FITSFILTER_HOST_SOURCES

#include "fitshost/base/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using fitshost::parallelFor;

TEST(WorkerPool, EveryPartRunsOnceWithASlotOfItsOwn) {
    for (unsigned threads : {0u, 1u, 3u, 64u}) {
        SCOPED_TRACE(threads);
        constexpr std::size_t kParts = 2000;
        std::vector<std::atomic<int>> runs(kParts);
        const unsigned slots = threads == 0 ? fitshost::coreCount() : threads;
        std::vector<std::atomic<int>> inSlot(slots);
        std::atomic<bool> shared{false};
        parallelFor(kParts, threads, [&](std::size_t i, unsigned slot) {
            ASSERT_LT(slot, slots);
            if (inSlot[slot]++ != 0) shared = true;
            ++runs[i];
            inSlot[slot]--;
        });
        for (std::size_t i = 0; i < kParts; ++i) EXPECT_EQ(runs[i], 1) << i;
        EXPECT_FALSE(shared);
    }
}

TEST(WorkerPool, TheLowestFailingPartsExceptionIsRethrown) {
    std::atomic<int> ran{0};
    try {
        parallelFor(500, 0, [&](std::size_t i, unsigned) {
            ++ran;
            if (i == 40 || i == 41 || i == 300) throw std::runtime_error(std::to_string(i));
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // Parts run in index order per thread, so 40 has started whenever
        // 41 or 300 has; whichever threw first, 40 is reported.
        EXPECT_STREQ(e.what(), "40");
    }
    EXPECT_GE(ran, 41);
}

TEST(WorkerPool, CallsFromInsidePartsFinish) {
    std::atomic<std::size_t> inner{0};
    // More outer parts than cores, each splitting again: every pool thread
    // is busy with an outer part while the inner calls run.
    parallelFor(4 * fitshost::coreCount(), 0,
                [&](std::size_t, unsigned) { parallelFor(100, 0, [&](std::size_t, unsigned) { ++inner; }); });
    EXPECT_EQ(inner, 4 * fitshost::coreCount() * 100);
}

TEST(WorkerPool, ThreadsOfTheirOwnShareThePool) {
    std::atomic<std::size_t> total{0};
    {
        std::vector<std::jthread> callers;
        for (int t = 0; t < 8; ++t) {
            callers.emplace_back([&] { parallelFor(1000, 0, [&](std::size_t, unsigned) { ++total; }); });
        }
    }
    EXPECT_EQ(total, 8000u);
}

}  // namespace

#endif
