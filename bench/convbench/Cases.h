// convbench's end-to-end jobs, each a fresh process as a user runs it, the
// program beside the peers doing the same job on the same file: FITS to
// PNG at 8 and 16 bits, PNG to FITS, FITS to PGM, a batch, and
// tile-compressed files to PGM against funpack piped into the program.
// Outputs go to outDir (a memory file system where there is one). Each
// section prints its rows as they run and fills results.
#pragma once

#include <string>

#include "bench/convbench/Goals.h"
#include "bench/convbench/Inputs.h"
#include "bench/convbench/Measure.h"

namespace convbench {

struct Job {
    const Options& options;
    const Inputs& inputs;
    const Peers& peers;
    std::string outDir;
};

// Conversions of one page: the "convert" section.
void runConversions(const Job& job, Results& results);

// The batch of 16-bit files, ours with --jobs N against xargs -P N vips.
void runBatch(const Job& job, Results& results);

// Tile-compressed files (fpack's Rice and gzip) to PGM: ours against
// funpack -S piped into ours on every core, and against funpack alone on
// one core.
void runTiles(const Job& job, Results& results);

}  // namespace convbench
