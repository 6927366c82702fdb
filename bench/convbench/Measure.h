// How convbench measures a job: as a user runs it, in fresh processes (a
// program, or a pipeline of them), one warm-up and then the repetitions,
// each process's peak resident size taken from the kernel when it ends.
// Also the run's options, the peers it measures against and the table the
// end-to-end jobs print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/common/Stats.h"

namespace convbench {

struct Options {
    bool quick = false;
    int reps = 0;      // 0: the default for --quick or a full run
    std::string only;  // the sections whose name contains it
    std::string tool;
    std::string module;
    std::string dir;
    std::string outDir;
    bool codecs = false;
    bool keep = false;  // leave the input files in place

    bool wanted(const char* section) const;
    int repsOr(int whenQuick, int full) const { return reps > 0 ? reps : quick ? whenQuick : full; }
};

// A command line; the first word is the program's path.
using Command = std::vector<std::string>;

struct Run {
    bool ok = false;     // every process exited 0
    int64_t peakKb = 0;  // the sum of the processes' peak resident sizes
};

// Forks the process that starts every job, while this one is still small;
// called first in main. A child's peak resident size, as the kernel reports
// it, includes the high-water mark of the memory it started in (a spawned
// child runs in its parent's memory until it executes its program), which
// for this process, once it holds the pictures, would hide every job's
// own. Without the launcher, jobs start from this process.
void startLauncher();

// Runs the stages of a pipeline to completion, each one's standard output
// into the next one's standard input, the last one's into stdoutPath (or
// /dev/null); every stage's standard error is appended to stderrPath (or
// goes to /dev/null). The jobs get this process's environment as it is at
// the call.
Run runPipeline(const std::vector<Command>& stages, const std::string& stdoutPath = {},
                const std::string& stderrPath = {});
inline Run runProcess(const Command& command, const std::string& stdoutPath = {}) {
    return runPipeline({command}, stdoutPath);
}

// The runs of one job. A job that did not run says why in skipped; one
// that ran and failed says so in failure, with the last line its processes
// wrote on standard error.
struct Timing {
    bool ok = false;
    bench::Summary times;  // seconds, wall
    int64_t bytes = -1;    // the output's size
    int64_t peakKb = -1;   // the largest Run::peakKb of the runs
    std::string skipped;
    std::string failure;
};

// One warm-up, then reps timed runs of the pipeline (a first run of more
// than 5 s is the only one: the slow peers). output, when given, is the file
// whose size the table shows. When a run fails, the pipeline runs once more
// with its standard error kept, for Timing::failure.
Timing timeJob(const std::vector<Command>& stages, int reps, const std::string& output = {},
               const std::string& stdoutPath = {});

Timing skippedJob(const std::string& why);

// peer's best time over ours: how many times faster ours is. NaN unless
// both ran.
double speedup(const Timing& peer, const Timing& ours);

// The end-to-end table: a header, then a row per job (its best and median
// seconds, the output's bytes, the peak resident size), or the reason it
// was skipped.
void printJobHeader();
void printJob(const std::string& name, const Timing& t);
// A row of figures that were not measured as a job (an estimate).
void printEstimate(const std::string& name, double seconds, int64_t bytes);

// The programs measured against, each empty when it is not installed (a
// shell stand-in that only names itself does not count).
struct Peers {
    std::string vips;
    std::string magick;
    std::string fitstopnm;
    std::string xargs;
    std::string fpack;
    std::string funpack;
    std::string taskset;
    std::string fitspng;
    std::string python;  // /usr/bin/python3, the interpreter Debian's modules are installed for
};
Peers findPeers();

// Why the astropy + Pillow peer (a script for peers.python) cannot run,
// empty when it can: the package to install when a module is missing.
std::string pythonPeerMissing(const Peers& peers, const std::string& script);

// What a PNG file holds, from its header ("8192x8192 8-bit grey+alpha"),
// so that a section shows that the pictures it compares are alike.
std::string pngKind(const std::string& path);

// Debian's ImageMagick policy refuses pictures of this size (its pixel
// cache is capped at 256 MiB of memory and 1 GiB of disk): a policy in
// folder, found first, lifts the caps for this run's children.
void liftMagickLimits(const std::string& folder);

}  // namespace convbench
