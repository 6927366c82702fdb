// convbench's inputs: synthetic sky pictures (a sloping background,
// Gaussian-like noise, a field of stars) as the in-process encoders take
// them and as the files the end-to-end jobs convert: FITS at 8, 16 and 32
// bits, a PNG, a batch of small FITS files and tile-compressed copies of the
// 16-bit file. The files are written into a fresh folder and read once, so
// that every job finds them in the page cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/Files.h"
#include "fitshost/pictures/png/PngEncoder.hpp"

namespace convbench {

struct Options;
struct Peers;

// Samples 0..full, row 0 the top row of the picture.
struct Sky {
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> v;
};

// A sky of n x n: background plus a slope of `slope` across the diagonal,
// noise of the given standard deviation, stars of peak brightness up to
// starPeak (about one per 3,000 pixels, widths of 1 to 3 pixels).
Sky makeSky(uint32_t n, double background, double slope, double noise, double starPeak, double full,
            uint64_t seed);

// The picture as the PNG encoder takes it: 8-bit or native 16-bit samples.
struct Picture {
    fitshost::PngPicture png;
    std::vector<uint8_t> bytes;
};
Picture pictureOf(const Sky& sky, int bits);

// A tile-compressed copy of the 16-bit file, made by fpack.
struct TileFile {
    const char* algorithm;  // RICE_1, GZIP_1
    std::string path;
};

struct Inputs {
    std::unique_ptr<bench::TempFolder> folder;
    uint32_t size = 0;  // the pages are size x size
    std::string fits8, fits16, fits32, png8;
    uint32_t batchSize = 0;
    std::vector<std::string> batch;
    std::vector<TileFile> tiles;  // empty when fpack is not installed
    std::string tilesSkipped;     // why there are none
};

// Writes every input for the skies (the 32-bit file from sky16), the PNG
// with the program under test. False, with a message, when a file could not
// be made.
bool makeInputs(const Options& options, const Peers& peers, const Sky& sky8, const Sky& sky16,
                Inputs& inputs);

}  // namespace convbench
