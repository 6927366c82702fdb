// The picture of a FITS page's physical values, for the test scripts and
// the benchmarks (not installed):
//
//   physical_picture FILE GREY.pgm MASK.pgm [--stretch MODE] [--clip LOW,HIGH]
//                    [--plane P] [--threads N] [--black] [--time] [--repeat N]
//
// reads FILE whole into memory, makes the picture of plane P (from 0) with
// `fitsfilter convert`'s --stretch and --clip forms (none, the default,
// gives the 16-bit picture), and writes its grey channel to GREY.pgm and
// its alpha channel to MASK.pgm (255 where a value is, 0 at a blank; every
// pixel 255 for a picture without alpha), both top row first. --black asks
// for blanks black instead of an alpha channel. Prints the interval's
// limits (as exact decimals), the counts and the channels; with --time,
// the seconds the picture took on standard error, the fastest of
// --repeat runs. A refused file exits 1 with the reason.
#include "fitshost/base/Errors.hpp"
#include "fitshost/view/PhysicalStretch.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace fitshost;

// Channel `channel` of the picture as a PGM, 16-bit samples big-endian and
// the alpha channel as 255 and 0; with `constantWhite`, every sample 255
// (the mask of a picture without alpha).
void writeChannel(const Image& image, int channel, const std::string& path, bool constantWhite) {
    std::ofstream out(path, std::ios::binary);
    const int maxval = constantWhite || channel == 1 || image.bits == 8 ? 255 : 65535;
    out << "P5\n" << image.width << " " << image.height << "\n" << maxval << "\n";
    std::vector<unsigned char> row;
    for (int32_t y = 0; y < image.height; ++y) {
        row.clear();
        const uint8_t* in = image.row(y);
        for (int32_t x = 0; x < image.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(x) * image.channels + channel;
            if (constantWhite) {
                row.push_back(255);
            } else if (channel == 1) {
                row.push_back(image.sample(in, i) != 0 ? 255 : 0);
            } else if (image.bits == 16) {
                const uint16_t v = image.sample(in, i);
                row.push_back(static_cast<unsigned char>(v >> 8));
                row.push_back(static_cast<unsigned char>(v & 0xFF));
            } else {
                row.push_back(in[i]);
            }
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
    if (!out) throw ToolError(kExitFile, path + ": cannot be written");
}

int run(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: physical_picture FILE GREY.pgm MASK.pgm [--stretch MODE] [--clip LOW,HIGH] "
                     "[--plane P] [--threads N] [--black] [--time] [--repeat N]\n";
        return 2;
    }
    StretchMode mode;
    std::uint64_t plane = 0;
    unsigned threads = 0;
    BlankForm form = BlankForm::Alpha;
    bool timed = false;
    unsigned repeat = 1;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        std::string why;
        if (option == "--stretch" && hasValue) {
            why = parseStretch(argv[++i], mode);
        } else if (option == "--clip" && hasValue) {
            why = parseClip(argv[++i], mode);
        } else if (option == "--plane" && hasValue) {
            plane = std::stoull(argv[++i]);
        } else if (option == "--threads" && hasValue) {
            threads = static_cast<unsigned>(std::stoul(argv[++i]));
        } else if (option == "--black") {
            form = BlankForm::Black;
        } else if (option == "--time") {
            timed = true;
        } else if (option == "--repeat" && hasValue) {
            repeat = std::max(1u, static_cast<unsigned>(std::stoul(argv[++i])));
        } else {
            why = "unknown option " + option;
        }
        if (!why.empty()) {
            std::cerr << why << "\n";
            return 2;
        }
    }
    // Read at its size, so that the file takes its own bytes and no more.
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in) throw ToolError(kExitFile, std::string(argv[1]) + ": cannot be read");
    std::vector<std::uint8_t> file(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()))) {
        throw ToolError(kExitFile, std::string(argv[1]) + ": cannot be read");
    }

    const PhysicalPage page = readPhysicalPage(file, argv[1]);
    if (plane >= page.planes) {
        throw ToolError(kExitUsage, "the page has " + std::to_string(page.planes) + " planes");
    }
    // The fastest of `repeat` runs, each from the file's bytes to the picture.
    std::chrono::duration<double> took{};
    PhysicalPicture picture;
    for (unsigned run = 0; run < repeat; ++run) {
        picture = PhysicalPicture{};
        const auto start = std::chrono::steady_clock::now();
        picture =
            physicalPicture(readPhysicalPage(file, argv[1]), plane, mode, form, nullptr, argv[1], threads);
        const std::chrono::duration<double> one = std::chrono::steady_clock::now() - start;
        if (run == 0 || one < took) took = one;
    }

    writeChannel(picture.image, 0, argv[2], false);
    writeChannel(picture.image, picture.image.channels == 2 ? 1 : 0, argv[3], picture.image.channels == 1);
    std::printf(
        "limits %.17g %.17g\nvalues %llu\nblanks %llu\nchannels %d\nbits %d\n", picture.interval.limits.low,
        picture.interval.limits.high, static_cast<unsigned long long>(picture.interval.values),
        static_cast<unsigned long long>(picture.interval.blanks), picture.image.channels, picture.image.bits);
    if (timed) std::fprintf(stderr, "picture %.3f s\n", took.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
