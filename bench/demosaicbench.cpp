// demosaicbench: the host's demosaic of a one-shot-colour frame (16-bit
// and 32-bit floating point, the float one with and without blanks) on one
// core and on every core, best of a few runs, against the goal of well
// under a second for an 8192 x 8192 16-bit frame on the machine's cores.
//
// Usage: demosaicbench [SIDE] [RUNS]   (default 8192, 5)
#include "fitshost/view/Demosaic.hpp"
#include "fitshost/base/WorkerPool.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
std::vector<T> frame(int32_t side, bool blanks) {
    std::vector<T> samples(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    uint32_t seed = 12345;
    for (int32_t y = 0; y < side; ++y) {
        for (int32_t x = 0; x < side; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double sky = 1000 + 0.01 * x + 0.02 * y + static_cast<double>(seed >> 24);
            const double star = ((x / 97 + y / 89) % 7 == 0) ? 20000 : 0;
            samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) +
                    static_cast<std::size_t>(x)] = static_cast<T>(sky + star);
        }
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (blanks) {
            // A blank column every 512 and a blank band at the top: every
            // row then holds blanks.
            for (int32_t y = 0; y < side; ++y) {
                for (int32_t x = 0; x < side; x += 512) {
                    samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) +
                            static_cast<std::size_t>(x)] = std::numeric_limits<float>::quiet_NaN();
                }
            }
        }
    }
    return samples;
}

template <class T>
double bestSeconds(const std::vector<T>& in, std::vector<T>& out, int32_t side, unsigned threads, int runs) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        fitshost::demosaic(in.data(), static_cast<std::size_t>(side), side, side,
                           fitshost::BayerPattern::Rggb, out.data(), 3 * static_cast<std::size_t>(side),
                           threads);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

template <class T>
double measure(const char* name, int32_t side, int runs, bool blanks) {
    const std::vector<T> in = frame<T>(side, blanks);
    std::vector<T> out(3 * in.size());
    // The output is touched once first, so that page faults are not timed
    // (a bitmap written twice is the viewer's case only for the first).
    bestSeconds(in, out, side, 0, 1);
    const double one = bestSeconds(in, out, side, 1, std::max(1, runs / 2));
    const double all = bestSeconds(in, out, side, 0, runs);
    const double mpix = static_cast<double>(side) * side / 1e6;
    std::printf("%-24s %6.0f Mpx   1 core %7.3f s (%6.0f Mpx/s)   %2u cores %7.3f s (%6.0f Mpx/s)\n", name,
                mpix, one, mpix / one, fitshost::coreCount(), all, mpix / all);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t side = argc > 1 ? std::atoi(argv[1]) : 8192;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (side < 2 || runs < 1) {
        std::fprintf(stderr, "usage: demosaicbench [SIDE >= 2] [RUNS >= 1]\n");
        return 2;
    }
    const double sixteen = measure<uint16_t>("16-bit", side, runs, false);
    measure<float>("32-bit float", side, runs, false);
    measure<float>("32-bit float, blanks", side, runs, true);
    // The goal is stated for 8192 x 8192; other sizes are scaled to it.
    const double scaled = sixteen * (8192.0 * 8192.0) / (static_cast<double>(side) * side);
    const bool met = scaled < 0.5;
    std::printf("goal: an 8192 x 8192 16-bit frame in under 0.5 s on every core: %.3f s, %s\n", scaled,
                met ? "met" : "NOT met");
    return met ? 0 : 1;
}
