// fitsbench: loads, saves and header walks of the filter module through the
// real kernel, measured in one run on the same files against CFITSIO doing
// the same work in the same process and against the floors of that work.
//
// Discipline: the files are written into a fresh temporary folder first and
// read once (warm page cache); every case runs in a forked child, which makes
// one warm-up call and then the repetitions; the table shows medians. Saves
// go to a memory file system where there is one (/dev/shm), so that the
// disk's write-back does not blur what the write path itself costs.
//
// Measure.h says how a case is timed and its memory sampled, Inputs.h which
// files are written, Cases.h and Floors.h what each case does and Goals.h
// which ratios the run is judged by; bench/common holds what fitsbench
// shares with convbench.
//
// Usage: fitsbench [--quick] [--reps N] [--only WORD] [--module PATH] [--dir DIR] [--save-dir DIR]

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/common/Files.h"
#include "bench/fitsbench/Cases.h"
#include "bench/fitsbench/Floors.h"
#include "bench/fitsbench/Goals.h"
#include "bench/fitsbench/Inputs.h"
#include "bench/fitsbench/Measure.h"

namespace {

using namespace fitsbench;

// Drives a whole run: it reads the options, binds the module, writes the inputs, measures loads,
// saves and walks, and prints the table and the goals. The run functions make one Runner per group
// and hand it lambdas that return whether the work succeeded; the rows gather in one shared
// Report. The allocator settings and the module must be in place before the first case, because
// the forked children inherit them. Group and variant names double as keys for addGoals, so a name
// changed here must be changed there too.
bool parseOptions(int argc, char** argv, Options& options) {
    // An option that takes a value is recognised only when another argument follows, so a trailing
    // "--reps" ends in the usage message. A repeated option keeps its last value, and a --reps
    // value that is not a number reads as 0, the default for the size.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            options.quick = true;
        else if (a == "--reps" && i + 1 < argc)
            options.reps = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            options.only = argv[++i];
        else if (a == "--module" && i + 1 < argc)
            options.module = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            options.dir = argv[++i];
        else if (a == "--save-dir" && i + 1 < argc)
            options.saveDir = argv[++i];
        else {
            std::fprintf(
                stderr,
                "usage: %s [--quick] [--reps N] [--only WORD] [--module PATH] [--dir DIR] [--save-dir DIR]\n",
                argv[0]);
            return false;
        }
    }
    return true;
}

bool loadModule(const std::string& path, ModuleApi& module) {
    // RTLD_NOW resolves the module's function references here, so an unresolved one fails at once
    // and no timed call pays for lazy binding.
    module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module.handle == nullptr) {
        std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
        return false;
    }
    module.info = reinterpret_cast<FltInfoFn>(dlsym(module.handle, "fltInfo"));
    module.load = reinterpret_cast<FltLoadFn>(dlsym(module.handle, "fltLoad"));
    module.save = reinterpret_cast<FltSaveFn>(dlsym(module.handle, "fltSave"));
    // The three entry points are checked together before any case runs, so the cases can call them
    // without testing for null.
    if (module.info == nullptr || module.load == nullptr || module.save == nullptr) {
        std::fprintf(stderr, "the module lacks an entry point\n");
        return false;
    }
    return true;
}

// The page sides in samples, the table's data size and the repetitions for each page size. The
// load and save goals look at the big pages only; small pages are quick to process and get more
// repetitions.
struct Sizes {
    int32_t big;
    int32_t small;
    int64_t tableBytes;
    int bigReps;
    int smallReps;
};

void runLoads(const ModuleApi& module, const Options& options, Report& report, const Sizes& sizes,
              std::map<std::string, std::string>& paths) {
    for (const int32_t n : {sizes.big, sizes.small}) {
        // Widened before multiplying, so the product is formed in size_t and not in 32 bits.
        const size_t samples = size_t(n) * size_t(n);
        for (const Image& im : kImages) {
            // operator[] would add an empty path for an unknown key; writeImages has stored each
            // label at both sizes before this runs.
            const std::string path = paths[std::string(im.label) + sizeName(n)];
            // The rate counts file samples, not the converted output: 8192 x 8192 at 16 bits is
            // 134217728 bytes.
            Runner run{options, report, "load " + std::string(im.label) + " " + sizeName(n),
                       double(samples) * (im.bitpix / 8), n == sizes.big ? sizes.bigReps : sizes.smallReps};
            const int bitpix = im.bitpix;
            // Capturing by reference is enough, since run returns only after the case has been
            // measured. The lambda executes in the forked child, so whatever it changes in memory
            // is lost to this process; only the timings and the peak come back.
            run.run("ours fltLoad", [&] { return oursLoad(module, path, bitpix, n, n); });
            run.run("cfitsio read_img+convert", [&] { return cfitsioLoad(path, bitpix, n, n); });
            // 8-bit samples need no byte swap, so their floors only read. The small-range 16-bit
            // image gets no floors: it has the same size and swap as the other 16-bit image, whose
            // floors already show that cost.
            if (bitpix == 8) {
                run.run("floor one-row reads", [&] { return floorRows(path, size_t(n), n); });
                run.run("floor one read (malloc)",
                        [&] { return floorPage(path, 8, samples, false, PageBuffer::kMalloc); });
                run.run("floor one read (huge)",
                        [&] { return floorPage(path, 8, samples, false, PageBuffer::kHuge); });
            } else if (!im.smallRange) {
                run.run("floor read (malloc)",
                        [&] { return floorPage(path, bitpix, samples, false, PageBuffer::kMalloc); });
                run.run("floor read+swap (malloc)",
                        [&] { return floorPage(path, bitpix, samples, true, PageBuffer::kMalloc); });
                run.run("floor read (huge)",
                        [&] { return floorPage(path, bitpix, samples, false, PageBuffer::kHuge); });
                run.run("floor read+swap (huge)",
                        [&] { return floorPage(path, bitpix, samples, true, PageBuffer::kHuge); });
                if (bitpix == 32) {
                    // These two names come from shared constants because addGoals looks up both
                    // rows and compares with the faster one.
                    run.run(kFloorConvert32, [&] { return floorConvert32(path, n, n, Reads::kOneRead); });
                    run.run(kFloorConvert32Rows,
                            [&] { return floorConvert32(path, n, n, Reads::kRowReads); });
                }
            }
        }
    }
}

void runSaves(const ModuleApi& module, const Options& options, Report& report, const Sizes& sizes,
              const std::string& saveDir) {
    for (const int32_t n : {sizes.big, sizes.small}) {
        for (const int bitpix : {8, 16, 32}) {
            // Built once per group and outside the measured calls, so that preparing the samples
            // does not count towards a save; the five variants then write the same source.
            const SaveSource source = makeSaveSource(bitpix, n);
            const std::string path = saveDir + "/saved.fits";
            Runner run{options, report, "save " + std::to_string(bitpix) + "-bit " + sizeName(n),
                       double(source.rowBytes() * size_t(n)),
                       n == sizes.big ? sizes.bigReps : sizes.smallReps};
            run.run("ours fltSave", [&] { return oursSave(module, source, path); });
            run.run("cfitsio write_img", [&] { return cfitsioSave(source, path); });
            run.run("floor one write", [&] { return floorWrite(source, path, WritePattern::kOneWrite); });
            run.run("floor one write per row",
                    [&] { return floorWrite(source, path, WritePattern::kRowWrites); });
            run.run("floor copy+swap+write per row",
                    [&] { return floorWrite(source, path, WritePattern::kRowCopySwapWrites); });
            // Deleted before the next group, since in a memory file system the file occupies RAM:
            // 8192 x 8192 at 32 bits is 256 MiB. When --only skipped the whole group there is no
            // file, and remove just returns false.
            std::filesystem::remove(path);
        }
    }
}

void runWalks(const ModuleApi& module, const Options& options, Report& report, const Sizes& sizes,
              const std::string& extensions, const std::string& table, int64_t tableFileBytes) {
    {
        // Zero bytes of work turn the MB/s column to 0, as this group is about the number of
        // headers and not the amount of data.
        Runner run{options, report, "walk 1000 IMAGE extensions", 0, sizes.smallReps};
        // 1001 is the primary image plus the 1000 extensions that main has written; the table's
        // cfitsio walk below passes 2 for the same reason.
        run.run("ours fltInfo (kernel handle)", [&] { return oursInfo(module, extensions, true, 1001); });
        run.run("ours fltInfo (host descriptor)", [&] { return oursInfo(module, extensions, false, 1001); });
        run.run("cfitsio movrel_hdu", [&] { return cfitsioWalk(extensions, 1001); });
    }
    {
        const std::string name = "walk " + std::to_string(sizes.tableBytes >> 20) + " MiB BINTABLE";
        // The rate divides the whole file size by the time, so it tells how fast the file is
        // crossed and not how many bytes were read. The repetitions are set here because the table
        // belongs to neither page size.
        Runner run{options, report, name, double(tableFileBytes), options.quick ? 5 : 7};
        run.run("ours fltInfo (kernel handle)", [&] { return oursInfo(module, table, true, 0); });
        run.run("ours fltInfo (host descriptor)", [&] { return oursInfo(module, table, false, 0); });
        run.run("naive read per card+seek",
                [&] { return floorWalk(table, tableFileBytes, WalkPattern::kReadAndSeek); });
        run.run("pread 80 bytes per block",
                [&] { return floorWalk(table, tableFileBytes, WalkPattern::kPread); });
        run.run("mmap, touch each block",
                [&] { return floorWalk(table, tableFileBytes, WalkPattern::kMmap); });
        run.run("cfitsio movrel_hdu", [&] { return cfitsioWalk(table, 2); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Runs ahead of the other work so that the thresholds are fixed before large blocks are
    // allocated and freed.
    fixMallocThresholds();
    Options options;
    // Set before parsing so that --module can replace it. A usage error exits with 2, a failed
    // setup step with 1.
    options.module = FITSFILTER_MODULE_PATH;
    if (!parseOptions(argc, argv, options)) return 2;

    ModuleApi module;  // loaded once, before any child is forked
    if (!loadModule(options.module, module)) return 1;

    const std::string base =
        options.dir.empty() ? std::filesystem::temp_directory_path().string() : options.dir;
    const bench::TempFolder folder(base, "fitsbench");
    if (folder.path().empty()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
        return 1;
    }
    const std::string& dir = folder.path();
    // A folder given by --save-dir wins over the memory file system. If none can be made there,
    // the saves fall back to the input folder and the run goes on, while a missing input folder
    // ends it.
    const bench::TempFolder saveFolder(options.saveDir.empty() ? bench::memoryFolder() : options.saveDir,
                                       "fitsbench");
    const std::string saveDir = saveFolder.path().empty() ? dir : saveFolder.path();

    Sizes sizes{};
    // The four big images take 1 + 2 + 2 + 4 = 9 bytes per sample, so a full run writes 576 MiB
    // for them and a quick one 36 MiB.
    sizes.big = options.quick ? 2048 : 8192;
    sizes.small = 1024;
    sizes.tableBytes = options.quick ? (int64_t{64} << 20) : (int64_t{1} << 30);
    sizes.bigReps = options.quick ? 3 : 7;
    sizes.smallReps = options.quick ? 5 : 31;

    // ---- files
    std::fprintf(stderr, "writing files into %s, saving into %s\n", dir.c_str(), saveDir.c_str());
    std::map<std::string, std::string> paths;
    for (const int32_t n : {sizes.big, sizes.small}) {
        if (!writeImages(dir, n, paths)) {
            std::fprintf(stderr, "cannot write the images into %s\n", dir.c_str());
            return 1;
        }
    }
    const std::string extensions = dir + "/extensions.fits";
    const std::string table = dir + "/table.fits";
    int64_t tableFileBytes = 0;
    // tableFileBytes is filled in by writeTable, so this must come before runWalks, whose read
    // floors need the size.
    if (!writeExtensions(extensions, 1000) || !writeTable(table, sizes.tableBytes, tableFileBytes)) {
        std::fprintf(stderr, "cannot write the walk files\n");
        return 1;
    }
    // writeImages warms its own files, these two are warmed here. Without it the first variant to
    // run would pay for the disk and the later ones would not.
    bench::warm(extensions);
    bench::warm(table);

    Report report;
    runLoads(module, options, report, sizes, paths);
    runSaves(module, options, report, sizes, saveDir);
    runWalks(module, options, report, sizes, extensions, table, tableFileBytes);
    report.printTable();
    addGoals(report, sizes.big, sizes.tableBytes);
    report.printGoals();
    // Also reached when cases failed or goals were missed; the printed table and goals carry that
    // outcome, not the exit code.
    return 0;
}
