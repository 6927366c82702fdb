// convert --out-dir: every input converted into one folder, FITS files to
// the --format picture and pictures to FITS, at once on --jobs threads
// under one memory budget. One file's failure is that file's, whatever it
// is; the others go on.
#include "cli/Convert.hpp"
#include "cli/Progress.hpp"
#include "cli/Reports.hpp"
#include "fitshost/base/WorkerPool.hpp"
#include "fitshost/pictures/PictureFormats.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

namespace fitscli {
namespace {

using namespace fitshost;
namespace fs = std::filesystem;

// One input's output, and the failure of an input that fails before its
// conversion starts (its output collides with another's, or cannot be
// named).
struct Job {
    std::string in;
    std::string out;
    std::string failure;
};

// The jobs of the batch. Throws ToolError (kExitUsage), with nothing
// written, when an output would replace one of the inputs.
std::vector<Job> planJobs(const ConvertArgs& args, const Inputs& inputs) {
    std::vector<Job> jobs;
    std::map<std::string, std::string> taken;
    std::vector<std::string> overwrites;
    for (const auto& in : args.files) {
        Job job{in, {}, {}};
        try {
            const FileKind k = inputKind(in, FileKind::Unknown);
            fs::path name = k == FileKind::Fits ? fs::path(outputStem(in)) : fs::path(in).stem();
            name += k == FileKind::Fits ? "." + args.format.value_or("png") : std::string(".fits");
            job.out = (fs::path(args.outDir) / name).string();
            if (auto [it, fresh] = taken.emplace(job.out, in); !fresh) {
                job.failure = in + ": its output " + job.out + " is also the output of " + it->second;
            }
            if (const std::string* input = inputs.find(job.out)) {
                overwrites.push_back(in + ": its output " + job.out + " is the input " + *input);
            }
        } catch (...) {
            job.failure = failureOf(in);
        }
        jobs.push_back(std::move(job));
    }
    // The summary goes to standard output.
    if (const std::string* input = inputs.find("-")) {
        overwrites.push_back("standard output: is the input " + *input +
                             " of this run; it was left as it was");
    }
    if (!overwrites.empty()) {
        for (std::size_t i = 1; i < overwrites.size(); ++i) printError(overwrites[i - 1]);
        throw ToolError(kExitUsage, overwrites.back() + "; nothing was converted");
    }
    return jobs;
}

// Runs one job; true when its file was converted. A job refused memory
// only because the others hold it starts again once they have released
// some. Throws nothing.
bool runJob(const Module& module, const Job& job, const ConvertArgs& args, MemoryBudget& budget,
            const Inputs& inputs, Progress& progress) noexcept {
    bool converted = false;
    try {
        if (!job.failure.empty()) {
            progress.printError(job.failure);
        } else {
            Outcome outcome;
            for (bool again = true; again;) {
                try {
                    outcome = convertOne(module, job.in, job.out, kindOf(job.out), args, budget, inputs,
                                         PageWork{});
                    again = false;
                } catch (const BudgetContention& e) {
                    budget.awaitRelease(e.othersInUse());
                }
            }
            converted = outcome.failures.empty();
            for (const auto& f : outcome.failures) progress.printError(f);
        }
    } catch (...) {
        converted = false;
        try {
            progress.printError(failureOf(job.in));
        } catch (...) {
            std::fputs("fitsfilter: a file of the batch failed\n", stderr);
        }
    }
    try {
        progress.partDone(job.in);
    } catch (...) {
        // The progress line only misses a name.
    }
    return converted;
}

}  // namespace

int runBatch(const Module& module, const ConvertArgs& args, MemoryBudget& budget) {
    if (!isPictureKind(formatKind(args.format.value_or("png")))) {
        throw ToolError(
            kExitUsage,
            "in a batch, --format names the picture format FITS files become: png, pgm, ppm or pam");
    }
    if (args.outDir == "-")
        throw ToolError(kExitUsage, "--out-dir needs a folder; a batch cannot write to -");
    std::error_code ec;
    fs::create_directories(args.outDir, ec);
    if (!fs::is_directory(args.outDir, ec)) {
        throw ToolError(kExitFile, args.outDir + ": not a folder the tool can write into");
    }
    const Inputs inputs(args.files);
    const std::vector<Job> jobs = planJobs(args, inputs);

    Progress progress(jobs.size(), args.common);
    std::atomic<std::size_t> failed{0};
    parallelFor(jobs.size(), args.jobs ? static_cast<unsigned>(*args.jobs) : coreCount(),
                [&](std::size_t i, unsigned) {
                    if (!runJob(module, jobs[i], args, budget, inputs, progress)) ++failed;
                });
    progress.finish();
    std::cout << "converted " << (jobs.size() - failed) << " of " << jobs.size() << " files";
    if (failed != 0) std::cout << "; " << failed << " failed";
    std::cout << '\n';
    return failed == 0 ? kExitOk : kExitBatch;
}

}  // namespace fitscli
