// convbench's pictures and input files (see Inputs.h).
#include "bench/convbench/Inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bench/common/FitsImage.h"
#include "bench/common/Stats.h"
#include "bench/convbench/Measure.h"

namespace convbench {
namespace {

// The file stores the bottom row first. 8- and 16-bit samples are stored
// as they are (16-bit skies stay below 32768, so that no reader sees
// negative values), 32-bit ones as sample x 1000 - 30000000, which the
// module stretches.
bool writeSky(const std::string& path, const Sky& sky, int bitpix) {
    return bench::writeImage(
        path, bitpix, int32_t(sky.width), int32_t(sky.height), [&](int32_t r, uint32_t* samples) {
            // Sky keeps its top row first and r counts from the bottom, so r = 0 reads row height
            // - 1: row 511 of a sky 512 high.
            const uint16_t* in = sky.v.data() + size_t(sky.height - 1 - uint32_t(r)) * sky.width;
            // At 32 bits a sample of 0 becomes -30000000 and 32767 becomes 2767000. Even 65535 x
            // 1000 fits in int32_t, so the sum cannot overflow before its bit pattern is handed on
            // as unsigned.
            for (uint32_t x = 0; x < sky.width; ++x)
                samples[x] = bitpix == 32 ? uint32_t(int32_t(in[x]) * 1000 - 30000000) : in[x];
        });
}

bool fail(const std::string& what) {
    std::fprintf(stderr, "cannot make %s\n", what.c_str());
    return false;
}

}  // namespace

// Works in two passes: the stars are summed into a float field on one thread, then the rows are
// finished in parallel from that field, which by then is only read. The same arguments give the
// same picture whatever the number of cores.
Sky makeSky(uint32_t n, double background, double slope, double noise, double starPeak, double full,
            uint64_t seed) {
    Sky sky;
    sky.width = sky.height = n;
    sky.v.resize(size_t{n} * n);
    std::vector<float> field(size_t{n} * n, 0.0f);
    // Stars first, brightness falling off as a power law.
    bench::Lcg lcg{seed};
    const size_t stars = size_t{n} * n / 3000;
    for (size_t k = 0; k < stars; ++k) {
        // Each star takes four draws in a fixed order (x, y, peak, width); adding or swapping one
        // changes every later star of a given seed.
        const double cx = lcg.uniform() * n, cy = lcg.uniform() * n;
        // Cubing the draw makes bright stars rare: a draw of 0.5 gives an eighth of starPeak, 5000
        // for 40000.
        const double peak = starPeak * std::pow(lcg.uniform(), 3.0);
        const double sigma = 1.0 + 2.0 * lcg.uniform();
        // The star is cut off at four sigma, where the Gaussian is down to exp(-8), about 0.0003
        // of its peak. A sigma of 1 gives a square of 9 x 9 pixels.
        const int r = int(std::ceil(4 * sigma));
        for (int dy = -r; dy <= r; ++dy) {
            const int y = int(cy) + dy;
            if (y < 0 || y >= int(n)) continue;
            for (int dx = -r; dx <= r; ++dx) {
                const int x = int(cx) + dx;
                if (x < 0 || x >= int(n)) continue;
                const double ddx = x - cx, ddy = y - cy;
                field[size_t(y) * n + size_t(x)] +=
                    float(peak * std::exp(-(ddx * ddx + ddy * ddy) / (2 * sigma * sigma)));
            }
        }
    }
    // The noise of each row from its own xorshift stream, so that the rows
    // can be made on every core and still come out the same.
    auto rows = [&](uint32_t from, uint32_t to) {
        for (uint32_t y = from; y < to; ++y) {
            // Row 0 starts from the seed itself, so the seed must not be 0: a xorshift state of
            // zero stays zero.
            uint64_t r = seed ^ (uint64_t{y} * 0x9E3779B97F4A7C15u);
            for (uint32_t x = 0; x < n; ++x) {
                double u = 0;
                for (int i = 0; i < 4; ++i) {
                    r ^= r << 13;
                    r ^= r >> 7;
                    r ^= r << 17;
                    // The top 24 bits of the state over 2^24 give a uniform value from 0 up to but
                    // not including 1.
                    u += double(r >> 40) / double(1 << 24);
                }
                // Four uniforms have mean 2 and variance 4/12, hence the factor sqrt(3). The
                // result stays within 3.47 either way, so a noise of 20 moves a pixel by less than
                // 70.
                const double gauss = (u - 2.0) * std::sqrt(3.0);  // a sum of four uniforms, unit variance
                const double value = background + slope * (double(x) + double(y)) / (2.0 * n) +
                                     noise * gauss + field[size_t(y) * n + x];
                // Clamped while still a long: cast straight to uint16_t, a negative value would
                // wrap to a bright one. full must not exceed 65535.
                sky.v[size_t(y) * n + x] = uint16_t(std::clamp(std::lround(value), 0L, long(full)));
            }
        }
    };
    std::vector<std::thread> pool;
    const unsigned t = bench::cores();
    // The bands meet without gap or overlap, as one band's end is the next one's start: 1000 rows
    // on 3 threads split at 333 and 666. Each thread writes only its own rows, so no lock is
    // needed.
    for (unsigned i = 0; i < t; ++i) pool.emplace_back(rows, n * i / t, n * (i + 1) / t);
    for (auto& th : pool) th.join();
    return sky;
}

Picture pictureOf(const Sky& sky, int bits) {
    Picture p;
    const size_t count = sky.v.size();
    p.bytes.resize(count * size_t(bits / 8));
    if (bits == 8) {
        // Keeps the low byte only, so a sky meant for 8 bits must be made with full at most 255;
        // 256 would turn into 0.
        for (size_t i = 0; i < count; ++i) p.bytes[i] = uint8_t(sky.v[i]);
    } else {
        std::memcpy(p.bytes.data(), sky.v.data(), count * 2);
    }
    // png is given the address of bytes' storage, so bytes must have its final size by now and
    // must not be reallocated while png is in use.
    p.png = {sky.width, sky.height, 1, bits, p.bytes.data(), size_t(sky.width) * size_t(bits / 8), {}};
    return p;
}

bool makeInputs(const Options& options, const Peers& peers, const Sky& sky8, const Sky& sky16,
                Inputs& inputs) {
    const std::string base =
        options.dir.empty() ? std::filesystem::temp_directory_path().string() : options.dir;
    inputs.folder = std::make_unique<bench::TempFolder>(base, "convbench_in", options.keep);
    const std::string& dir = inputs.folder->path();
    if (dir.empty()) return fail("a folder in " + base);
    std::fprintf(stderr, "writing files into %s\n", dir.c_str());
    // One size stands for the pages at every depth, so sky8 and sky16 must have the same
    // dimensions.
    inputs.size = sky8.width;
    inputs.fits8 = dir + "/sky8.fits";
    inputs.fits16 = dir + "/sky16.fits";
    inputs.fits32 = dir + "/sky32.fits";
    inputs.png8 = dir + "/sky8.png";
    if (!writeSky(inputs.fits8, sky8, 8) || !writeSky(inputs.fits16, sky16, 16) ||
        !writeSky(inputs.fits32, sky16, 32))
        return fail("the FITS files");
    // Needs sky8.fits on disk, as fpack below needs sky16.fits; the FITS files therefore come
    // first.
    if (!runProcess({options.tool, "convert", inputs.fits8, inputs.png8}).ok)
        return fail(inputs.png8 + " with " + options.tool);

    inputs.batchSize = options.quick ? 512 : 1024;
    const int batchCount = options.quick ? 30 : 120;
    for (int i = 0; i < batchCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/b%03d.fits", i);
        inputs.batch.push_back(dir + name);
        // Seeds run from 100 upwards, one per file, so the files of the batch differ from each
        // other but are the same in every run.
        const Sky sky = makeSky(inputs.batchSize, 1000, 2000, 20, 40000, 32767, uint64_t(100 + i));
        if (!writeSky(inputs.batch.back(), sky, 16)) return fail("the batch");
    }

    // fpack's options: -r Rice, -g gzip; integer samples are compressed
    // losslessly (no quantisation), row by row tiles by default.
    if (peers.fpack.empty()) {
        inputs.tilesSkipped = "fpack not installed (libcfitsio-bin)";
    } else {
        // A missing fpack only skips the tiles, but one that is there and fails makes the whole
        // call fail. The algorithm names are string literals, so the pointers kept in TileFile
        // stay valid.
        for (const auto& [flag, algorithm] : {std::pair{"-r", "RICE_1"}, {"-g", "GZIP_1"}}) {
            const std::string path = dir + "/sky16." + algorithm + ".fits.fz";
            if (!runProcess({peers.fpack, flag, "-O", path, inputs.fits16}).ok)
                return fail(path + " with fpack");
            inputs.tiles.push_back({algorithm, path});
        }
    }

    for (const auto& f : {inputs.fits8, inputs.fits16, inputs.fits32, inputs.png8}) bench::warm(f);
    for (const auto& f : inputs.batch) bench::warm(f);
    for (const auto& t : inputs.tiles) bench::warm(t.path);
    return true;
}

}  // namespace convbench
