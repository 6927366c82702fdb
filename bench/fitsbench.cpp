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
// files are written, Cases.h what each case does and Goals.h which ratios
// the run is judged by.
//
// Usage: fitsbench [--quick] [--reps N] [--only WORD] [--module PATH] [--dir DIR] [--save-dir DIR]

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "bench/Cases.h"
#include "bench/Goals.h"
#include "bench/Inputs.h"
#include "bench/Measure.h"

namespace {

using namespace fitsbench;

// Matches the arguments against exact words. An option that takes a value matches only when
// another argument follows it, so a trailing --reps falls through to the usage text just as an
// unknown word does. Taking the value advances i, which keeps it from being read again as an
// option. When an option is repeated, the last one wins.
bool parseOptions(int argc, char** argv, Options& options) {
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

// Opens the module and resolves its three entry points into the struct. False means that a message
// has been printed and that the struct may be half filled, so the caller must not go on to use it.
bool loadModule(const std::string& path, ModuleApi& module) {
    // RTLD_NOW resolves the module's undefined functions here, so that a missing one fails at once
    // and no lazy lookup falls into a timed call. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded later.
    module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module.handle == nullptr) {
        std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
        return false;
    }
    // dlsym looks names up exactly as they are spelled, so the module has to export these three
    // with C linkage; a C++-mangled name would come back as null.
    module.info = reinterpret_cast<FltInfoFn>(dlsym(module.handle, "fltInfo"));
    module.load = reinterpret_cast<FltLoadFn>(dlsym(module.handle, "fltLoad"));
    module.save = reinterpret_cast<FltSaveFn>(dlsym(module.handle, "fltSave"));
    if (module.info == nullptr || module.load == nullptr || module.save == nullptr) {
        std::fprintf(stderr, "the module lacks an entry point\n");
        return false;
    }
    return true;
}

// A fresh folder made with mkdtemp, removed with everything in it when the
// owner goes; empty when it could not be made.
class TempFolder {
public:
    // mkdtemp replaces the six X characters in the string's own buffer, so pattern holds the real
    // name afterwards. On failure path_ stays empty, which is what callers test and what keeps the
    // destructor from removing anything.
    explicit TempFolder(const std::string& base) {
        std::string pattern = base + "/fitsbench_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    // A copy would be a second owner, and the first of the two to go would delete the folder under
    // the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        // The overload that takes an error code is used because a destructor must not throw; a
        // folder that cannot be removed is left behind silently.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The images the load cases read: one of each depth, and a 16-bit one whose
// range is small enough for the stretch.
struct Image {
    int bitpix;
    // Picks the narrower sample generator in samplesOf, adds an s to the file name in main and
    // leaves out the floor cases in runLoads.
    bool smallRange;
    // Printed in the case name and also half of the key into the paths map, so two images must not
    // share a label.
    const char* label;
};
constexpr Image kImages[] = {{8, false, "8-bit"},
                             {16, false, "16-bit range>=2048"},
                             {16, true, "16-bit range<=2047"},
                             {32, false, "32-bit"}};

// Chooses the sample generator for one image. The order of the tests matters: the wide 16-bit case
// is taken before smallRange is looked at, and what is left at the end is the 32-bit case.
std::function<uint32_t(Lcg&)> samplesOf(const Image& im) {
    if (im.bitpix == 8) return [](Lcg& g) { return g.next() & 0xFF; };
    if (!im.smallRange && im.bitpix == 16) return [](Lcg& g) { return g.next() & 0xFFFF; };
    // Gives values from 100 to 1600, a spread of at most 1500, which stays under the 2047 that the
    // label promises.
    if (im.smallRange) return [](Lcg& g) { return 100 + g.next() % 1501; };
    // The subtraction may wrap in unsigned arithmetic and the cast to int32_t brings the sign
    // back: a remainder of 0 becomes -1000000 and one of 2000000 becomes 1000000.
    return [](Lcg& g) { return uint32_t(int32_t(g.next() % 2000001) - 1000000); };
}

// Dimensions and repetition counts of one run, filled once in main from --quick. The images are
// square, so big and small are both width and height.
struct Sizes {
    int32_t big;
    int32_t small;
    int64_t tableBytes;
    int bigReps;
    int smallReps;
};

// Runs the load cases for each size and image. The map is not const because operator[] needs to be
// able to insert; a key that main did not store would yield an empty path here, so both sides must
// build the key in the same way.
void runLoads(const ModuleApi& module, const Options& options, Report& report, const Sizes& sizes,
              std::map<std::string, std::string>& paths) {
    for (const int32_t n : {sizes.big, sizes.small}) {
        const size_t samples = size_t(n) * size_t(n);
        for (const Image& im : kImages) {
            const std::string path = paths[std::string(im.label) + sizeName(n)];
            // The fourth value is the data size in bytes without header and fill: 8192 x 8192
            // samples of 16 bits make 134217728 bytes.
            Runner run{options, report, "load " + std::string(im.label) + " " + sizeName(n),
                       double(samples) * (im.bitpix / 8), n == sizes.big ? sizes.bigReps : sizes.smallReps};
            const int bitpix = im.bitpix;
            run.run("ours fltLoad", [&] { return oursLoad(module, path, bitpix, n, n); });
            run.run("cfitsio read_img+convert", [&] { return cfitsioLoad(path, bitpix, n, n); });
            // The floors follow the depth. 8-bit samples need no byte swap, so row reads are set
            // against one large read; the deeper images are read with and without the swap. The
            // small-range image has the same size as the wide 16-bit one and would only repeat its
            // floors.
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
            }
        }
    }
}

// Times the save cases for both sizes and three depths. All cases of a pair write to the same
// path, which works because each way of writing replaces or truncates what the previous one left.
void runSaves(const ModuleApi& module, const Options& options, Report& report, const Sizes& sizes,
              const std::string& saveDir) {
    for (const int32_t n : {sizes.big, sizes.small}) {
        for (const int bitpix : {8, 16, 32}) {
            // Built before the cases run, so that making the random rows and the expected file is
            // not part of any measured time.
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
            // Frees the space before the next pair. The largest file, 8192 x 8192 at 32 bits,
            // takes over 256 MiB, which is real memory when the folder is in /dev/shm.
            std::filesystem::remove(path);
        }
    }
}

// Times the header walks over two files: one with many small extensions and one with a single
// large table, where the cost lies in getting past the data.
void runWalks(const ModuleApi& module, const Options& options, Report& report, const Sizes& sizes,
              const std::string& extensions, const std::string& table, int64_t tableFileBytes) {
    {
        // The 1001 below is the primary header plus 1000 extensions. The byte count is 0 because
        // this case is about headers, not about an amount of data.
        Runner run{options, report, "walk 1000 IMAGE extensions", 0, sizes.smallReps};
        run.run("ours fltInfo (kernel handle)", [&] { return oursInfo(module, extensions, true, 1001); });
        run.run("ours fltInfo (host descriptor)", [&] { return oursInfo(module, extensions, false, 1001); });
        run.run("cfitsio movrel_hdu", [&] { return cfitsioWalk(extensions, 1001); });
    }
    {
        // The shift turns bytes into MiB: 1073741824 gives 1024, and the quick run's 67108864
        // gives 64.
        const std::string name = "walk " + std::to_string(sizes.tableBytes >> 20) + " MiB BINTABLE";
        Runner run{options, report, name, double(tableFileBytes), options.quick ? 5 : 7};
        run.run("ours fltInfo (kernel handle)", [&] { return oursInfo(module, table, true, 0); });
        run.run("ours fltInfo (host descriptor)", [&] { return oursInfo(module, table, false, 0); });
        run.run("naive read per card+seek",
                [&] { return floorWalk(table, tableFileBytes, WalkPattern::kReadAndSeek); });
        run.run("pread 80 bytes per block",
                [&] { return floorWalk(table, tableFileBytes, WalkPattern::kPread); });
        run.run("mmap, touch each block",
                [&] { return floorWalk(table, tableFileBytes, WalkPattern::kMmap); });
        // Two HDUs are expected, the primary one and the table.
        run.run("cfitsio movrel_hdu", [&] { return cfitsioWalk(table, 2); });
    }
}

}  // namespace

// Sets up the module, folders and files, then runs loads, saves and walks into one report. Exit
// code 2 means bad arguments and 1 a failed setup; once the cases have run the code is 0, whatever
// the goals say.
int main(int argc, char** argv) {
    fixMallocThresholds();
    Options options;
    // Set before parsing so that --module can override it.
    options.module = FITSFILTER_MODULE_PATH;
    if (!parseOptions(argc, argv, options)) return 2;

    ModuleApi module;  // loaded once, before any child is forked
    if (!loadModule(options.module, module)) return 1;

    const std::string base =
        options.dir.empty() ? std::filesystem::temp_directory_path().string() : options.dir;
    // Declared before saveFolder and therefore destroyed after it; both are also cleaned up on the
    // early returns below.
    const TempFolder folder(base);
    if (folder.path().empty()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
        return 1;
    }
    const std::string& dir = folder.path();
    std::optional<TempFolder> saveFolder;
    if (!options.saveDir.empty() || std::filesystem::is_directory("/dev/shm"))
        saveFolder.emplace(options.saveDir.empty() ? std::string("/dev/shm") : options.saveDir);
    // Falls back to the input folder when there is no memory file system or no folder could be
    // made in it.
    const std::string saveDir = saveFolder && !saveFolder->path().empty() ? saveFolder->path() : dir;

    Sizes sizes{};
    sizes.big = options.quick ? 2048 : 8192;
    sizes.small = 1024;
    // The braces make the operand 64 bits wide before the shift.
    sizes.tableBytes = options.quick ? (int64_t{64} << 20) : (int64_t{1} << 30);
    sizes.bigReps = options.quick ? 3 : 7;
    sizes.smallReps = options.quick ? 5 : 31;

    // ---- files
    std::fprintf(stderr, "writing files into %s, saving into %s\n", dir.c_str(), saveDir.c_str());
    std::map<std::string, std::string> paths;
    for (const int32_t n : {sizes.big, sizes.small}) {
        for (const Image& im : kImages) {
            // The s keeps the two 16-bit images apart: 16_1024.fits and 16s_1024.fits.
            const std::string path = dir + "/" + std::to_string(im.bitpix) + (im.smallRange ? "s" : "") +
                                     "_" + std::to_string(n) + ".fits";
            if (!writeImage(path, im.bitpix, n, n, samplesOf(im))) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            warm(path);
            paths[std::string(im.label) + sizeName(n)] = path;
        }
    }
    const std::string extensions = dir + "/extensions.fits";
    const std::string table = dir + "/table.fits";
    int64_t tableFileBytes = 0;
    // writeTable reports the file's full length through its last argument; the walk floors use it
    // as their loop bound and mapping length.
    if (!writeExtensions(extensions, 1000) || !writeTable(table, sizes.tableBytes, tableFileBytes)) {
        std::fprintf(stderr, "cannot write the walk files\n");
        return 1;
    }
    warm(extensions);
    warm(table);

    Report report;
    runLoads(module, options, report, sizes, paths);
    runSaves(module, options, report, sizes, saveDir);
    runWalks(module, options, report, sizes, extensions, table, tableFileBytes);
    report.printTable();
    // The goals compare results already in the report, so they are added after all cases have run.
    addGoals(report, sizes.big, sizes.tableBytes);
    report.printGoals();
    return 0;
}
