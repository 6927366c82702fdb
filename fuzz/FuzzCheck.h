// Checks for fuzz targets: a broken invariant prints what broke and aborts,
// so libFuzzer records the input as a crash and the replay test fails.
#ifndef FITSFILTER_FUZZ_FUZZCHECK_H
#define FITSFILTER_FUZZ_FUZZCHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fake/FakeKernel.h"

namespace fuzzcheck {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Every block freed, every handle the filter opened closed, no bad free or
// close, no misuse of a handle.
inline void requireClean(const fake::KernelScope& k, const char* call) {
    const std::vector<std::string> problems = k.problems();
    if (problems.empty()) return;
    std::string text = std::string(call) + " left kernel problems:";
    for (const std::string& p : problems) text += "\n  " + p;
    fail(text);
}

// Releases come in reverse order of acquisition: blocks by descending id
// (the id is the allocation's sequence number, kept by reallocation), each
// under the entry points' tag, and the file the filter opened last of all.
inline void requireReleaseOrder(const fake::KernelScope& k, const char* call) {
    const auto& releases = k.releases();
    std::uint64_t previous = ~std::uint64_t{0};
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const fake::Release& r = releases[i];
        if (r.isClose) {
            if (i + 1 != releases.size()) fail(std::string(call) + ": a release follows the close");
            continue;
        }
        if (r.block >= previous) fail(std::string(call) + ": blocks not released in reverse order");
        if (r.freeTag != u"Common\\Fit") fail(std::string(call) + ": block released under another tag");
        previous = r.block;
    }
}

}  // namespace fuzzcheck

#endif  // FITSFILTER_FUZZ_FUZZCHECK_H
