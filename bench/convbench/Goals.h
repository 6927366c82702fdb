// convbench's goals, each a ratio of this run's figures (printed by
// bench/common/Goals.h), and Results: every figure they are stated in,
// filled by the sections as they run.
#pragma once

#include <string>
#include <vector>

#include "bench/common/Goals.h"
#include "bench/common/Stats.h"
#include "bench/convbench/Encoders.h"
#include "bench/convbench/Measure.h"

namespace convbench {

struct Results {
    // In-process: libpng with its defaults on the 8- and 16-bit pictures.
    Encoded libpng8, libpng16;
    // End to end (Cases.h).
    Timing pgm8, ours8, ours8one, vips8, magick8;
    Timing pgm16, ours16, ours16one, magick16;
    Timing oursPng, vipsPng, netpbm;
    Timing oursBatch, vipsBatch;
    // Tile-compressed files, one per algorithm.
    struct Tiles {
        std::string algorithm;
        Timing ours, pipeline;       // every core
        Timing oursOne, funpackOne;  // one core
    };
    std::vector<Tiles> tiles;
    std::string tilesSkipped;
    // Fresh-process loads back to back, ours and the floor's (FreshLoads.h).
    struct Loads {
        int bits;
        bench::Summary ours, floor;
    };
    std::vector<Loads> loads;
    // Pictures of a float32 page by its physical values (Physical.h), one
    // per page.
    struct Physical {
        std::string page;       // which page: with NaN blanks or without
        double floatBytes = 0;  // the page's size as 32-bit floats
        Timing ours, fitspng, astropy;
    };
    std::vector<Physical> physical;
    std::string physicalSkipped;  // why the section has no pages
    // Colour PNGs of a camera frame (Bayer.h): the 8-bit zscale pictures,
    // ours and the peer's, and ours at 16 bits without a stretch.
    struct Bayer {
        Timing ours, astropy, ours16;
    };
    Bayer bayer;
    std::string bayerSkipped;  // why the section has no frame
};

// The goals of the sections that options leave in.
void addGoals(const Options& options, const Results& results, bench::Goals& goals);

}  // namespace convbench
