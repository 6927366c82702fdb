// The camera frame and its colour pictures by ours and by the peer (see
// Bayer.h).
#include "bench/convbench/Bayer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <vector>

#include "bench/common/FitsImage.h"
#include "bench/common/Files.h"

namespace convbench {
namespace {

using Colour = std::array<double, 3>;  // red, green, blue

// The colour (0 red, 1 green, 2 blue) of stored sample (x, y) of an RGGB
// mosaic: red at the first sample of the first stored row.
int colourAt(uint32_t x, uint32_t y) { return int(x & 1) + int(y & 1); }

// A mosaic of n x n in file order (row 0 the first stored), each sample
// the scene's light in its own colour, in ADU before rounding: a sky glow
// of (2400, 3000, 2000) rising by (1500, 1200, 800) from the first stored
// row to the last, Gaussian noise of (40, 45, 35), 8 nebulae (Gaussian
// clouds of widths n / 50 to n / 16, peak 300 to 1500, red and teal by
// turns) and n^2 / 16000 stars (4194 at 8192: Gaussian spots of peak 1000
// to 60000, most of them faint, widths 1.2 to 3 pixels, colours from red
// to blue).
struct Frame {
    uint32_t n = 0;
    std::vector<float> v;
    size_t stars = 0, nebulae = 0;
};

// Adds peak x colour x a Gaussian spot of width sigma at (cx, cy), out to
// reach widths; separable, so each row costs one product per sample.
void addSpot(Frame& f, double cx, double cy, double sigma, double reach, double peak, const Colour& colour) {
    const int n = int(f.n), r = int(std::ceil(reach * sigma));
    const int x0 = std::max(0, int(cx) - r), x1 = std::min(n - 1, int(cx) + r);
    const int y0 = std::max(0, int(cy) - r), y1 = std::min(n - 1, int(cy) + r);
    if (x0 > x1 || y0 > y1) return;
    std::vector<double> across(size_t(x1 - x0 + 1));
    for (int x = x0; x <= x1; ++x)
        across[size_t(x - x0)] = std::exp(-(x - cx) * (x - cx) / (2 * sigma * sigma));
    for (int y = y0; y <= y1; ++y) {
        const double down = peak * std::exp(-(y - cy) * (y - cy) / (2 * sigma * sigma));
        float* row = f.v.data() + size_t(y) * f.n;
        for (int x = x0; x <= x1; ++x)
            row[x] +=
                float(down * colour[size_t(colourAt(uint32_t(x), uint32_t(y)))] * across[size_t(x - x0)]);
    }
}

Frame makeFrame(uint32_t n, uint64_t seed) {
    Frame f;
    f.n = n;
    f.v.resize(size_t{n} * n);
    bench::gaussianNoise(f.v.data(), n, n, seed, 0.0, 1.0);
    constexpr Colour glow{2400, 3000, 2000}, rise{1500, 1200, 800}, noise{40, 45, 35};
    for (uint32_t y = 0; y < n; ++y) {
        const double along = double(y) / n;
        float* row = f.v.data() + size_t(y) * n;
        for (uint32_t x = 0; x < n; ++x) {
            const auto c = size_t(colourAt(x, y));
            row[x] = float(glow[c] + rise[c] * along + noise[c] * row[x]);
        }
    }

    bench::Lcg lcg{seed};
    constexpr Colour hydrogen{1.0, 0.25, 0.15}, oxygen{0.1, 0.8, 0.9};
    f.nebulae = 8;
    for (size_t k = 0; k < f.nebulae; ++k) {
        const double cx = lcg.uniform() * n, cy = lcg.uniform() * n;
        const double sigma = n / 50.0 + (n / 16.0 - n / 50.0) * lcg.uniform();
        addSpot(f, cx, cy, sigma, 4, 300 + 1200 * lcg.uniform(), k % 2 == 0 ? hydrogen : oxygen);
    }
    constexpr Colour red{1.0, 0.7, 0.45}, blue{0.6, 0.8, 1.0};
    f.stars = size_t{n} * n / 16000;
    for (size_t k = 0; k < f.stars; ++k) {
        const double cx = lcg.uniform() * n, cy = lcg.uniform() * n;
        const double peak = 1000.0 + 59000.0 * std::pow(lcg.uniform(), 3.0);
        const double sigma = 1.2 + 1.8 * lcg.uniform();
        const double t = lcg.uniform();
        const Colour colour{red[0] + t * (blue[0] - red[0]), red[1] + t * (blue[1] - red[1]),
                            red[2] + t * (blue[2] - red[2])};
        addSpot(f, cx, cy, sigma, 4, peak, colour);
    }
    return f;
}

// Writes the frame as BITPIX 16 with BZERO 32768 (stored = value - 32768),
// each value rounded and clamped to 0..65535; saturated counts the samples
// clamped at the top.
bool writeFrame(const std::string& path, const Frame& f, size_t& saturated) {
    saturated = 0;
    const bench::Cards cards = {{"BZERO", "32768"}, {"BSCALE", "1"}, {"BAYERPAT", "'RGGB'"}};
    return bench::writeImage(
        path, 16, int32_t(f.n), int32_t(f.n),
        [&](int32_t r, uint32_t* samples) {
            const float* row = f.v.data() + size_t(r) * f.n;
            for (uint32_t x = 0; x < f.n; ++x) {
                const double value = std::clamp(std::round(double(row[x])), 0.0, 65535.0);
                saturated += value == 65535.0;
                samples[x] = uint32_t(value) ^ 0x8000u;  // the 16-bit pattern of value - 32768
            }
        },
        cards);
}

}  // namespace

void runBayer(const Options& o, const Peers& peers, uint32_t n, const std::string& outDir, Results& results) {
    std::printf(
        "\ncamera frames: a %ux%u 16-bit RGGB mosaic (sky glow, noise, nebulae, coloured stars) to RGB "
        "PNGs\n",
        n, n);
    const std::string base = o.dir.empty() ? std::filesystem::temp_directory_path().string() : o.dir;
    const bench::TempFolder folder(base, "convbench_bayer", o.keep);
    const std::string frame = folder.path() + "/frame-rggb.fits";
    if (folder.path().empty()) {
        results.bayerSkipped = "cannot make a folder in " + base;
    } else {
        std::fprintf(stderr, "writing the camera frame into %s\n", folder.path().c_str());
        const Frame f = makeFrame(n, 11);
        size_t saturated = 0;
        if (writeFrame(frame, f, saturated))
            std::printf("  %zu nebulae, %zu stars; %zu samples saturated\n", f.nebulae, f.stars, saturated);
        else
            results.bayerSkipped = "cannot write " + frame;
    }
    if (!results.bayerSkipped.empty()) {
        printJob("RGGB frame", skippedJob(results.bayerSkipped));
        return;
    }
    bench::warm(frame);

    const std::string script = CONVBENCH_BAYER_SCRIPT;
    const std::string noPython = pythonPeerMissing(peers, script);
    std::printf(
        "  ours:    fitsfilter convert IN.fits OUT.png --stretch zscale (the mosaic's zscale interval,\n"
        "           one for all colours, linear, then gradient-corrected demosaic: 8-bit RGB)\n"
        "  astropy: /usr/bin/python3 bayer_png.py IN.fits OUT.png (astropy.io.fits, ZScaleInterval() +\n"
        "           LinearStretch() of the mosaic in float32, bilinear demosaic by numpy slices (no\n"
        "           scipy), Pillow's PNG at its defaults; the whole process, interpreter start included)\n"
        "  Pillow writes 8-bit RGB PNGs only: the goal compares the 8-bit pictures. Ours without a\n"
        "  stretch (a 16-bit RGB PNG of the frame's range) is an extra row, without a goal.\n");
    printJobHeader();
    Results::Bayer& b = results.bayer;
    const std::string ours = outDir + "/bayer.png", ours16 = outDir + "/bayer-16.png",
                      astropy = outDir + "/bayer-astropy.png";
    const int reps = o.repsOr(3, 5);
    b.ours = timeJob({{o.tool, "convert", frame, ours, "--stretch", "zscale"}}, reps, ours);
    printJob("RGGB 16-bit -> zscale RGB PNG, ours", b.ours);
    b.astropy = !noPython.empty() ? skippedJob(noPython)
                                  : timeJob({{peers.python, script, frame, astropy}}, reps, astropy);
    printJob("RGGB 16-bit -> zscale RGB PNG, astropy + Pillow", b.astropy);
    b.ours16 = timeJob({{o.tool, "convert", frame, ours16}}, reps, ours16);
    printJob("RGGB 16-bit -> 16-bit RGB PNG, ours (no goal)", b.ours16);
    std::string kinds;
    for (const auto& [who, t, file] : {std::tuple{"ours", &b.ours, ours},
                                       {"astropy", &b.astropy, astropy},
                                       {"ours 16-bit", &b.ours16, ours16}})
        if (t->ok) kinds += std::string(kinds.empty() ? "" : "; ") + who + " " + pngKind(file);
    if (!kinds.empty()) std::printf("    pictures: %s\n", kinds.c_str());
}

}  // namespace convbench
