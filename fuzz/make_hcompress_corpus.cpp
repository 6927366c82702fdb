// Writes the HCOMPRESS_1 fuzz target's seed corpus: streams CFITSIO's
// encoder makes from small tiles of several shapes, kinds and scales, each
// behind the target's three option bytes (columns less one, rows less one,
// smoothing). The committed fuzz/corpus/hcompress/ is this program's
// output:
//
//     fuzz_make_hcompress_corpus fuzz/corpus/hcompress
//
// The tiles are small so that the fuzzer's mutations stay cheap: lossless
// noise (planes written directly as well as by quadtree), a smooth
// gradient, a flat tile, stars on a sky at lossy scales, one row and one
// column, and a 32-bit tile through the 64-bit encoder.
#include <fitsio.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Seed {
    const char* name;
    int columns, rows, scale;
    bool smooth, wide;
    int kind;  // 0 noise, 1 gradient, 2 flat, 3 stars
};

constexpr Seed kSeeds[] = {
    {"noise-16x16", 16, 16, 0, false, false, 0},
    {"gradient-12x9-scale4", 12, 9, 4, true, false, 1},
    {"flat-5x3", 5, 3, 0, false, false, 2},
    {"stars-40x24-scale16", 40, 24, 16, true, false, 3},
    {"row-9x1", 9, 1, 0, false, false, 0},
    {"column-1x6-scale2", 1, 6, 2, false, false, 1},
    {"wide-stars-20x20-scale100", 20, 20, 100, true, true, 3},
    {"noise-7x5-scale1", 7, 5, 1, true, false, 0},
};

std::vector<std::int64_t> image(const Seed& seed) {
    std::vector<std::int64_t> pixels(std::size_t(seed.columns) * std::size_t(seed.rows));
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) & 0xFFFF;
    };
    for (int y = 0; y < seed.rows; ++y)
        for (int x = 0; x < seed.columns; ++x) {
            std::int64_t v = 0;
            switch (seed.kind) {
                case 0: v = std::int64_t(next()) - 32768; break;
                case 1: v = 300 * x - 200 * y + std::int64_t(next() % 5); break;
                case 2: v = -77; break;
                default: v = 1000 + std::int64_t(next() % 31); break;
            }
            if (seed.kind == 3 && (x * 7 + y * 3) % 53 == 0) v += seed.wide ? 2000000000 : 30000;
            pixels[std::size_t(y) * std::size_t(seed.columns) + std::size_t(x)] = v;
        }
    return pixels;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    std::filesystem::create_directories(folder);
    for (const Seed& seed : kSeeds) {
        const std::vector<std::int64_t> pixels = image(seed);
        std::vector<char> out(pixels.size() * 16 + 1024);
        long size = long(out.size());
        int status = 0;
        if (seed.wide) {
            std::vector<LONGLONG> copy(pixels.begin(), pixels.end());
            fits_hcompress64(copy.data(), seed.columns, seed.rows, seed.scale, out.data(), &size, &status);
        } else {
            std::vector<int> copy(pixels.begin(), pixels.end());
            fits_hcompress(copy.data(), seed.columns, seed.rows, seed.scale, out.data(), &size, &status);
        }
        if (status != 0) {
            std::fprintf(stderr, "%s: CFITSIO status %d\n", seed.name, status);
            return 1;
        }
        std::ofstream file(folder / seed.name, std::ios::binary);
        const char options[3] = {char(seed.columns - 1), char(seed.rows - 1), char(seed.smooth ? 1 : 0)};
        file.write(options, sizeof options);
        file.write(out.data(), size);
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", (folder / seed.name).string().c_str());
            return 1;
        }
    }
    return 0;
}
