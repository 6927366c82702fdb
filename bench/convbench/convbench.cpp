// convbench: the fitsfilter program's end-to-end conversions, measured in one
// run on the same files against the peers that do the same jobs (vips,
// ImageMagick, netpbm, funpack, each only where installed), and the deflate
// implementations the PNG encoder could use, measured on the data it gives
// them.
//
// Discipline: the files are synthetic sky pictures written into a fresh
// temporary folder and read once (warm page cache). Every conversion runs as
// a fresh process, as a user runs it; outputs go to a memory file system
// where there is one (/dev/shm), so that the disk's write-back does not blur
// the work. Each job runs a warm-up and then its repetitions; the table
// shows the best and the median wall time. The machine may be shared:
// compare ratios within one run, and repeat.
//
// Inputs.h says which pictures and files are made, Measure.h how a job is
// run and timed, Encoders.h and Codecs.h what runs in-process, Cases.h the
// end-to-end jobs, FreshLoads.h the fresh-process loads, Physical.h the
// pictures of floating-point pages by their physical values, Bayer.h the
// colour pictures of a camera frame and Goals.h which
// ratios the run is judged by; bench/common holds what convbench shares
// with fitsbench.
//
// Usage: convbench [--quick] [--reps N] [--only WORD] [--tool PATH] [--module PATH]
//                  [--dir DIR] [--out-dir DIR] [--codecs] [--keep-inputs]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/Files.h"
#include "bench/common/Goals.h"
#include "bench/common/Stats.h"
#include "bench/convbench/Bayer.h"
#include "bench/convbench/Cases.h"
#include "bench/convbench/Codecs.h"
#include "bench/convbench/Encoders.h"
#include "bench/convbench/FreshLoads.h"
#include "bench/convbench/Goals.h"
#include "bench/convbench/Inputs.h"
#include "bench/convbench/Measure.h"
#include "bench/convbench/Physical.h"

namespace {

using namespace convbench;

constexpr const char* kUsage =
    "usage: %s [--quick] [--reps N] [--only WORD] [--tool PATH] [--module PATH] [--dir DIR] "
    "[--out-dir DIR] [--codecs] [--keep-inputs]\n"
    "  --only WORD: the sections whose name contains WORD (encoders, convert, batch, tiles, loads,\n"
    "               physical, bayer)\n";

// The end-to-end sections: inputs, peers, then the jobs of each section
// that --only leaves in.
void endToEnd(const Options& o, const std::string& self, const Sky& sky8, const Sky& sky16,
              Results& results) {
    const Peers peers = findPeers();
    Inputs inputs;
    if (!makeInputs(o, peers, sky8, sky16, inputs)) return;
    const bench::TempFolder out(o.outDir.empty() ? bench::memoryFolder() : o.outDir, "convbench_out");
    if (out.path().empty()) {
        std::fprintf(stderr, "cannot make the output folder\n");
        return;
    }
    std::fprintf(stderr, "outputs into %s\n", out.path().c_str());
    if (!peers.magick.empty()) liftMagickLimits(out.path());
    const Job job{o, inputs, peers, out.path()};

    if (o.wanted("convert") || o.wanted("batch")) {
        std::printf("\nend to end, fresh processes, %ux%u pages (%u cores; best and median of the runs):\n",
                    inputs.size, inputs.size, bench::cores());
        printJobHeader();
    }
    if (o.wanted("convert")) runConversions(job, results);
    if (o.wanted("batch")) runBatch(job, results);
    if (o.wanted("tiles")) runTiles(job, results);
    if (o.wanted("loads")) runFreshLoads(o, self, inputs, out.path(), results);
}

// The sections on the integer skies, made here and released before the
// floating-point pages are.
void integerSections(const Options& options, uint32_t big, bool endToEndWanted, Results& results) {
    std::fprintf(stderr, "making the pictures\n");
    const Sky sky8 = makeSky(big, 20, 30, 2.5, 400, 255, 1);
    const Sky sky16 = makeSky(big, 1000, 2000, 20, 40000, 32767, 2);
    if (options.wanted("encoders") || options.wanted("convert")) {
        results.libpng8 = compareEncoders(pictureOf(sky8, 8), "8-bit");
        results.libpng16 = compareEncoders(pictureOf(sky16, 16), "16-bit");
        // A picture with structure and little noise, where matches pay.
        (void)compareEncoders(pictureOf(makeSky(big / 2, 20, 120, 0.15, 400, 255, 3), 8), "smooth 8-bit");
    }
    if (options.codecs) {
        compareCodecs(pictureOf(sky8, 8), "8-bit", options.quick);
        compareCodecs(pictureOf(sky16, 16), "16-bit", options.quick);
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (endToEndWanted) endToEnd(options, self, sky8, sky16, results);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.tool = CONVBENCH_TOOL_PATH;
    options.module = CONVBENCH_MODULE_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            options.quick = true;
        else if (a == "--reps" && i + 1 < argc)
            options.reps = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            options.only = argv[++i];
        else if (a == "--tool" && i + 1 < argc)
            options.tool = argv[++i];
        else if (a == "--module" && i + 1 < argc)
            options.module = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            options.dir = argv[++i];
        else if (a == "--out-dir" && i + 1 < argc)
            options.outDir = argv[++i];
        else if (a == "--codecs")
            options.codecs = true;
        else if (a == "--keep-inputs")
            options.keep = true;
        else if (a == "--load-once" && i + 2 < argc)
            return loadOnce(argv[i + 1], argv[i + 2]);
        else if (a == "--floor-once" && i + 4 < argc)
            return floorLoadOnce(argv[i + 1], std::atoi(argv[i + 2]), std::atoi(argv[i + 3]),
                                 std::atoi(argv[i + 4]) != 0);
        else {
            std::fprintf(stderr, kUsage, argv[0]);
            return 2;
        }
    }
    startLauncher();
    const uint32_t big = options.quick ? 4096 : 8192;
    Results results;
    const bool endToEndWanted = options.wanted("convert") || options.wanted("batch") ||
                                options.wanted("tiles") || options.wanted("loads");
    if (options.wanted("encoders") || options.codecs || endToEndWanted)
        integerSections(options, big, endToEndWanted, results);
    if (options.wanted("physical") || options.wanted("bayer")) {
        const bench::TempFolder out(options.outDir.empty() ? bench::memoryFolder() : options.outDir,
                                    "convbench_out");
        if (out.path().empty()) {
            std::fprintf(stderr, "cannot make the output folder\n");
            results.bayerSkipped = "cannot make the output folder";
        } else {
            const Peers peers = findPeers();
            if (options.wanted("physical")) runPhysical(options, peers, big, out.path(), results);
            if (options.wanted("bayer")) runBayer(options, peers, big, out.path(), results);
        }
    }
    bench::Goals goals;
    addGoals(options, results, goals);
    goals.print();
    return 0;
}
