// Folders of FITS files written by other software, for the end-to-end
// tests. Two sets hold files of the same names and shapes:
//
//   "Generated"  written at test time by astropy (tests/data/make_samples.py
//                run with the system Python); always expected to be there.
//   "Shared"     the folder FITSFILTER_SAMPLES_DIR names, which a checkout
//                may have beside it; tests over it skip when it is absent.
//
// A test over a set starts with SAMPLE_SET_DIR: the shared set skips with
// its reason when absent, the generated one fails.
#ifndef FITSFILTER_TESTS_SUPPORT_SAMPLESETS_H
#define FITSFILTER_TESTS_SUPPORT_SAMPLESETS_H

#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace samples {

inline constexpr const char* kGenerated = "Generated";
inline constexpr const char* kShared = "Shared";

// The folder of `set`, or "" with `why` saying what is missing.
inline std::string sampleSetDir(const std::string& set, std::string& why) {
    if (set == kShared) {
        std::error_code ec;
        if (std::filesystem::is_directory(FITSFILTER_SAMPLES_DIR, ec)) return FITSFILTER_SAMPLES_DIR;
        why = std::string("no sample folder ") + FITSFILTER_SAMPLES_DIR +
              " beside the checkout; the generated set covers the same files";
        return {};
    }
    // Written once per test process, removed when it ends.
    static TempDir folder;
    static const std::string made = [] {
        const std::string python = FITSFILTER_SYSTEM_PYTHON;
        if (python.empty() || folder.root().empty()) return std::string();
        auto quoted = [](const std::string& s) { return "'" + s + "'"; };
        const std::string command = quoted(python) + " " +
                                    quoted(FITSFILTER_TEST_DATA_DIR "/make_samples.py") + " " +
                                    quoted(folder.root());
        return std::system(command.c_str()) == 0 ? folder.root() : std::string();
    }();
    if (made.empty()) {
        why = std::string("the system Python with astropy (") + FITSFILTER_SYSTEM_PYTHON +
              ") could not write the sample files; scripts/deps.sh installs it";
    }
    return made;
}

}  // namespace samples

// Declares `var` as the folder of sample set `set`, or ends the test.
#define SAMPLE_SET_DIR(var, set)                                            \
    std::string var##Why;                                                   \
    const std::string var = samples::sampleSetDir(set, var##Why);           \
    if (var.empty()) {                                                      \
        if (std::string(set) == samples::kShared) GTEST_SKIP() << var##Why; \
        FAIL() << var##Why;                                                 \
    }

#endif  // FITSFILTER_TESTS_SUPPORT_SAMPLESETS_H
