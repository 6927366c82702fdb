// The float32 pages, their pictures by ours and by the peers (see
// Physical.h).
#include "bench/convbench/Physical.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <vector>

#include "bench/common/FitsImage.h"
#include "bench/common/Files.h"
#include "bench/common/Stats.h"

namespace convbench {
namespace {

// A quiet NaN, the blank of a floating-point page.
constexpr uint32_t kNaN = 0x7FC00000u;

// A float32 sky of n x n, row 0 the first stored: a background of 1000,
// Gaussian noise of standard deviation 30 and n^2 / 16000 stars (4194 at
// 8192), Gaussian spots of peak 500 to 30000 (most of them faint) and
// widths of 1 to 2.5 pixels.
struct FloatSky {
    uint32_t n = 0;
    std::vector<float> v;
    size_t stars = 0;
};

FloatSky makeFloatSky(uint32_t n, uint64_t seed) {
    FloatSky sky;
    sky.n = n;
    sky.v.resize(size_t{n} * n);
    bench::gaussianNoise(sky.v.data(), n, n, seed, 1000.0, 30.0);

    bench::Lcg lcg{seed};
    sky.stars = size_t{n} * n / 16000;
    for (size_t k = 0; k < sky.stars; ++k) {
        const double cx = lcg.uniform() * n, cy = lcg.uniform() * n;
        const double peak = 500.0 + 29500.0 * std::pow(lcg.uniform(), 3.0);
        const double sigma = 1.0 + 1.5 * lcg.uniform();
        const int reach = int(std::ceil(4 * sigma));
        for (int y = std::max(0, int(cy) - reach); y <= std::min(int(n) - 1, int(cy) + reach); ++y)
            for (int x = std::max(0, int(cx) - reach); x <= std::min(int(n) - 1, int(cx) + reach); ++x) {
                const double dx = x - cx, dy = y - cy;
                sky.v[size_t(y) * n + size_t(x)] +=
                    float(peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)));
            }
    }
    return sky;
}

// Whether sample i of the page with blanks is NaN: one in a thousand,
// spread by a hash.
bool blank(size_t i) { return bench::mix(i ^ 0xB1A4Cu) % 1000 == 0; }

// Writes the sky as a BITPIX -32 file, with or without the blanks; blanks
// counts the NaN written.
bool writeFloatSky(const std::string& path, const FloatSky& sky, bool withBlanks, size_t& blanks) {
    blanks = 0;
    return bench::writeImage(path, -32, int32_t(sky.n), int32_t(sky.n), [&](int32_t r, uint32_t* samples) {
        const size_t first = size_t(r) * sky.n;
        for (uint32_t x = 0; x < sky.n; ++x) {
            const bool isBlank = withBlanks && blank(first + x);
            blanks += isBlank;
            samples[x] = isBlank ? kNaN : std::bit_cast<uint32_t>(sky.v[first + x]);
        }
    });
}

}  // namespace

void runPhysical(const Options& o, const Peers& peers, uint32_t n, const std::string& outDir,
                 Results& results) {
    std::printf("\npictures of physical values: %ux%u float32 pages (sky 1000 +- 30, stars) to 8-bit PNGs\n",
                n, n);
    const std::string base = o.dir.empty() ? std::filesystem::temp_directory_path().string() : o.dir;
    const bench::TempFolder folder(base, "convbench_physical", o.keep);
    if (folder.path().empty()) {
        results.physicalSkipped = "cannot make a folder in " + base;
        printJob("float32 pages", skippedJob(results.physicalSkipped));
        return;
    }
    std::fprintf(stderr, "writing the float32 pages into %s\n", folder.path().c_str());
    const FloatSky sky = makeFloatSky(n, 7);
    struct Page {
        const char* label;
        bool blanks;
        std::string path;
    };
    const Page pages[] = {{"NaN blanks", true, folder.path() + "/sky-float-nan.fits"},
                          {"no NaN", false, folder.path() + "/sky-float.fits"}};
    for (const Page& page : pages) {
        size_t blanks = 0;
        if (!writeFloatSky(page.path, sky, page.blanks, blanks)) {
            results.physicalSkipped = "cannot write " + page.path;
            printJob("float32 pages", skippedJob(results.physicalSkipped));
            return;
        }
        if (page.blanks) std::printf("  %zu stars; the page with blanks has %zu NaN\n", sky.stars, blanks);
        bench::warm(page.path);
    }

    const std::string script = CONVBENCH_ZSCALE_SCRIPT;
    const std::string noFitspng = peers.fitspng.empty() ? "fitspng not installed (fitspng)" : "";
    const std::string noPython = pythonPeerMissing(peers, script);
    // fitspng has no zscale: its closest picture is its default, a linear
    // map from a black level and a range it estimates from quantiles of a
    // grid of samples, made 8-bit. It always applies the sRGB gamma and
    // writes no alpha for NaN.
    std::printf(
        "  ours:    fitsfilter convert IN.fits OUT.png --stretch zscale\n"
        "  fitspng: fitspng -f line -B 8 -o OUT.png IN.fits (its default: black level and range from\n"
        "           quantiles of sampled pixels, linear, sRGB gamma, no alpha; it has no zscale)\n"
        "  astropy: /usr/bin/python3 zscale_png.py IN.fits OUT.png (astropy.io.fits, LinearStretch() +\n"
        "           ZScaleInterval(), Pillow's PNG; the whole process, interpreter start included)\n");
    printJobHeader();
    const int reps = o.repsOr(3, 5);
    for (const Page& page : pages) {
        Results::Physical p{page.label, 4.0 * n * n, {}, {}, {}};
        const std::string name = std::string("float32, ") + page.label + " -> zscale PNG, ";
        const std::string ours = outDir + "/physical.png", fitspng = outDir + "/physical-fitspng.png",
                          astropy = outDir + "/physical-astropy.png";
        p.ours = timeJob({{o.tool, "convert", page.path, ours, "--stretch", "zscale"}}, reps, ours);
        printJob(name + "ours", p.ours);
        p.fitspng = !noFitspng.empty()
                        ? skippedJob(noFitspng)
                        : timeJob({{peers.fitspng, "-f", "line", "-B", "8", "-o", fitspng, page.path}}, reps,
                                  fitspng);
        printJob(name + "fitspng", p.fitspng);
        p.astropy = !noPython.empty() ? skippedJob(noPython)
                                      : timeJob({{peers.python, script, page.path, astropy}}, reps, astropy);
        printJob(name + "astropy + Pillow", p.astropy);
        std::string kinds;
        for (const auto& [who, t, file] : {std::tuple{"ours", &p.ours, ours},
                                           {"fitspng", &p.fitspng, fitspng},
                                           {"astropy", &p.astropy, astropy}})
            if (t->ok) kinds += std::string(kinds.empty() ? "" : "; ") + who + " " + pngKind(file);
        if (!kinds.empty()) std::printf("    pictures: %s\n", kinds.c_str());
        results.physical.push_back(p);
    }
}

}  // namespace convbench
