// The conversion of one input, shared by a single conversion and the jobs
// of a batch: a FITS file's page (or every page) to a picture, or a
// picture to FITS, with the outcome it had.
#pragma once

#include "cli/Commands.hpp"
#include "cli/Inputs.hpp"
#include "fitshost/archive/PreparedInput.hpp"
#include "fitshost/view/View.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace fitscli {

// The failures of one input's conversion; empty when it succeeded.
struct Outcome {
    std::vector<std::string> failures;
    int exitCode = fitshost::kExitOk;  // of the first failure

    void fail(const fitshost::ToolError& e);
};

// How the pages of --all-pages are converted: a single conversion spreads
// them over --jobs and shows their progress; a batch, whose files already
// run at once, converts them one after the other.
struct PageWork {
    unsigned jobs = 1;
    bool progress = false;
};

// The stretch and thumbnail of the command line; throws ToolError
// (kExitUsage) when they make no sense.
[[nodiscard]] fitshost::ViewOptions viewOptions(const ConvertArgs& args);

// The kind a --format value names.
[[nodiscard]] fitshost::FileKind formatKind(const std::string& format);

// Converts one IN to OUT (or to OUT-1, OUT-2, ... with --all-pages); every
// failure becomes the outcome's, except BudgetContention, thrown when
// memory the other jobs of a batch hold is what the conversion lacks.
[[nodiscard]] Outcome convertOne(const fitshost::Module& module, const std::string& in,
                                 const std::string& out, fitshost::FileKind outKind, const ConvertArgs& args,
                                 fitshost::MemoryBudget& budget, const Inputs& inputs, PageWork pageWork);

// The message of the exception being handled, as the failure of `in` ("IN:
// what"); for use in a catch block.
[[nodiscard]] std::string failureOf(const std::string& in);

// A batch: every input converted into --out-dir (Batch.cpp).
[[nodiscard]] int runBatch(const fitshost::Module& module, const ConvertArgs& args,
                           fitshost::MemoryBudget& budget);

}  // namespace fitscli
