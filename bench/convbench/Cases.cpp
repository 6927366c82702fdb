// convbench's end-to-end jobs (see Cases.h).
#include "bench/convbench/Cases.h"

#include <cstdio>
#include <filesystem>

#include "bench/common/Files.h"
#include "bench/common/Stats.h"

namespace convbench {
namespace {

// Times a job whose output file out is shown in the table.
Timing timed(const Job& job, const Command& command, const std::string& out) {
    // Wraps the one command as a job of a single stage; runTiles hands timeJob two commands when
    // it wants a pipeline.
    return timeJob({command}, job.options.repsOr(3, 5), out);
}

// The same job with its output on standard output, into out.
Timing timedToStdout(const Job& job, const Command& command, const std::string& out) {
    // The third argument names the file for the table, the fourth the file that receives standard
    // output; here they are the same.
    return timeJob({command}, job.options.repsOr(3, 5), out, out);
}

}  // namespace

// Reads r.libpng8 and r.libpng16, which the caller must have filled beforehand, since the
// estimates add them to times measured here. A peer that is not installed still gets a row,
// holding the reason instead of a time, so the table keeps its shape.
void runConversions(const Job& job, Results& r) {
    const Options& o = job.options;
    const Inputs& in = job.inputs;
    const Peers& peers = job.peers;
    const std::string& out = job.outDir;
    const std::string noVips = "vips not installed (libvips-tools)";
    const std::string noMagick = "ImageMagick not installed (imagemagick)";

    // FITS 8-bit -> PNG.
    r.pgm8 = timed(job, {o.tool, "convert", in.fits8, out + "/o8.pgm"}, out + "/o8.pgm");
    r.ours8 = timed(job, {o.tool, "convert", in.fits8, out + "/o8.png"}, out + "/o8.png");
    r.ours8one =
        timed(job, {o.tool, "convert", "--jobs", "1", in.fits8, out + "/o8one.png"}, out + "/o8one.png");
    printJob("FITS 8-bit -> PNG, ours, every core", r.ours8);
    printJob("FITS 8-bit -> PNG, ours, --jobs 1", r.ours8one);
    // No process is run for this row. It adds libpng's in-process encoding time to the best time
    // of our PGM conversion, which stands for start-up, reading and writing: 0.10 s for the PGM
    // and 2.40 s for libpng would print as 2.50 s. The PGM job therefore has to be timed first,
    // though its own row is printed further down.
    printEstimate("FITS 8-bit -> PNG, libpng default (estimate)", r.pgm8.times.best + r.libpng8.seconds,
                  r.libpng8.bytes);
    r.vips8 = peers.vips.empty()
                  ? skippedJob(noVips)
                  : timed(job, {peers.vips, "copy", in.fits8, out + "/v8.png"}, out + "/v8.png");
    printJob("FITS 8-bit -> PNG, vips copy", r.vips8);
    r.magick8 = peers.magick.empty() ? skippedJob(noMagick)
                                     : timed(job, {peers.magick, in.fits8, out + "/m8.png"}, out + "/m8.png");
    printJob("FITS 8-bit -> PNG, ImageMagick convert", r.magick8);

    // FITS 16-bit -> PNG.
    r.pgm16 = timed(job, {o.tool, "convert", in.fits16, out + "/o16.pgm"}, out + "/o16.pgm");
    r.ours16 = timed(job, {o.tool, "convert", in.fits16, out + "/o16.png"}, out + "/o16.png");
    r.ours16one =
        timed(job, {o.tool, "convert", "--jobs", "1", in.fits16, out + "/o16one.png"}, out + "/o16one.png");
    printJob("FITS 16-bit -> PNG 16, ours, every core", r.ours16);
    printJob("FITS 16-bit -> PNG 16, ours, --jobs 1", r.ours16one);
    // Same sum as for 8 bits, from the 16-bit PGM time and the 16-bit libpng run.
    printEstimate("FITS 16-bit -> PNG 16, libpng default (est.)", r.pgm16.times.best + r.libpng16.seconds,
                  r.libpng16.bytes);
    // The thread limit holds ImageMagick to one thread, so this row belongs beside ours with
    // --jobs 1; the 8-bit ImageMagick row sets no such limit.
    r.magick16 = peers.magick.empty()
                     ? skippedJob(noMagick)
                     : timed(job, {peers.magick, "-limit", "thread", "1", in.fits16, out + "/m16.png"},
                             out + "/m16.png");
    printJob("FITS 16-bit -> PNG 16, ImageMagick, 1 thread", r.magick16);

    // PNG -> FITS and FITS -> PGM.
    r.oursPng = timed(job, {o.tool, "convert", in.png8, out + "/p.fits"}, out + "/p.fits");
    printJob("PNG 8-bit -> FITS, ours", r.oursPng);
    printJob("FITS 8-bit -> PGM, ours", r.pgm8);
    r.vipsPng = peers.vips.empty()
                    ? skippedJob(noVips)
                    : timed(job, {peers.vips, "copy", in.png8, out + "/pv.fits"}, out + "/pv.fits");
    printJob("PNG 8-bit -> FITS, vips copy", r.vipsPng);
    // fitstopnm writes its picture to standard output and takes no output name, hence the
    // redirecting variant.
    r.netpbm = peers.fitstopnm.empty() ? skippedJob("netpbm not installed")
                                       : timedToStdout(job, {peers.fitstopnm, in.fits8}, out + "/f.pgm");
    printJob("FITS 8-bit -> PGM, fitstopnm", r.netpbm);
}

// Both sides get the same files and the same parallelism n, but ours is one process with n jobs,
// while xargs starts a new vips for each file, up to n at a time. The cost of those process starts
// is part of the peer's time.
void runBatch(const Job& job, Results& r) {
    const Options& o = job.options;
    const Inputs& in = job.inputs;
    const std::string batchOut = job.outDir + "/batch";
    std::filesystem::create_directories(batchOut);
    const std::string n = std::to_string(bench::cores());
    const std::string label =
        std::to_string(in.batch.size()) + " x " + std::to_string(in.batchSize) + "^2 16-bit -> PNG";
    Command ours{o.tool, "convert", "--jobs", n, "--out-dir", batchOut};
    // All input paths follow the options as plain arguments, so one command line carries the whole
    // batch.
    ours.insert(ours.end(), in.batch.begin(), in.batch.end());
    r.oursBatch = timeJob({ours}, o.repsOr(3, 5));
    printJob(label + ", ours --jobs " + n, r.oursBatch);
    if (job.peers.vips.empty() || job.peers.xargs.empty()) {
        r.vipsBatch = skippedJob(job.peers.vips.empty() ? "vips not installed (libvips-tools)" : "no xargs");
    } else {
        const std::string list = job.outDir + "/list";
        std::FILE* f = std::fopen(list.c_str(), "w");
        if (f == nullptr) return;
        // One line per file, input then output: a/x.fits becomes "a/x.fits BATCH/x.png", where
        // BATCH is the batch folder. xargs splits at blanks, so the paths must not contain any,
        // and two inputs with the same stem would share an output.
        for (const auto& b : in.batch)
            std::fprintf(f, "%s %s/%s.png\n", b.c_str(), batchOut.c_str(),
                         std::filesystem::path(b).stem().c_str());
        // Closing flushes the list to disk before xargs opens it.
        std::fclose(f);
        // With -n 2 each vips gets exactly one input and output pair, appended after "copy".
        r.vipsBatch = timeJob({{job.peers.xargs, "-a", list, "-P", n, "-n", "2", job.peers.vips, "copy"}},
                              o.repsOr(3, 5));
    }
    printJob(label + ", xargs -P " + n + " vips copy", r.vipsBatch);
}

void runTiles(const Job& job, Results& r) {
    const Options& o = job.options;
    const Peers& peers = job.peers;
    const std::string& out = job.outDir;
    const std::string size = std::to_string(job.inputs.size);
    std::printf("\ntile-compressed %sx%s 16-bit sky to PGM (fpack, row tiles): the program against funpack\n",
                size.c_str(), size.c_str());
    printJobHeader();
    // An empty reason means the section runs. Missing input files are reported before a missing
    // funpack, and either one skips the whole section, our own rows included.
    r.tilesSkipped = !job.inputs.tilesSkipped.empty() ? job.inputs.tilesSkipped
                     : peers.funpack.empty()          ? "funpack not installed (libcfitsio-bin)"
                                                      : std::string();
    if (!r.tilesSkipped.empty()) {
        printJob("tile-compressed files", skippedJob(r.tilesSkipped));
        return;
    }
    // A missing taskset costs only the two one-core rows; the rows on every core still run.
    const std::string oneCoreSkip = peers.taskset.empty() ? "taskset not installed (util-linux)" : "";
    const int reps = o.repsOr(3, 5);
    for (const TileFile& tile : job.inputs.tiles) {
        // The four empty braces are the timings, filled in below before the entry is stored.
        Results::Tiles t{tile.algorithm, {}, {}, {}, {}};
        const std::string pgm = out + "/tiles.pgm";
        // Whole megabytes by integer division: 12,900,000 bytes are shown as 12 MB.
        const std::string name = std::string(tile.algorithm) + " (" +
                                 std::to_string(bench::fileSize(tile.path) / 1000000) + " MB) -> PGM";
        const Command ours{o.tool, "convert", tile.path, pgm};
        // With -S funpack writes the unpacked FITS to standard output, which serves both the
        // pipeline and the run of funpack alone.
        const Command funpack{peers.funpack, "-S", tile.path};
        t.ours = timeJob({ours}, reps, pgm);
        printJob(name + ", ours, every core", t.ours);
        // Two commands form one job: funpack's output feeds the program, which reads standard
        // input because its input is "-".
        t.pipeline = timeJob({funpack, {o.tool, "convert", "-", pgm, "--format", "pgm"}}, reps, pgm);
        printJob(name + ", funpack -S | ours, every core", t.pipeline);
        if (oneCoreSkip.empty()) {
            // taskset ties the process to CPU 0, and threads it starts inherit that, so the
            // program needs no --jobs 1 to stay on one core.
            Command pinnedOurs{peers.taskset, "-c", "0"};
            pinnedOurs.insert(pinnedOurs.end(), ours.begin(), ours.end());
            Command pinnedFunpack{peers.taskset, "-c", "0"};
            pinnedFunpack.insert(pinnedFunpack.end(), funpack.begin(), funpack.end());
            t.oursOne = timeJob({pinnedOurs}, reps, pgm);
            // No output file is named, since funpack's result is discarded; our one-core time does
            // include writing the PGM.
            t.funpackOne = timeJob({pinnedFunpack}, reps);
        } else {
            t.oursOne = t.funpackOne = skippedJob(oneCoreSkip);
        }
        printJob(name + ", ours, one core", t.oursOne);
        printJob(std::string(tile.algorithm) + ", funpack -S > /dev/null, one core", t.funpackOne);
        r.tiles.push_back(t);
    }
}

}  // namespace convbench
