// The "physical" section: the picture of a floating-point page by its
// physical values, `fitsfilter convert IN.fits OUT.png --stretch zscale`
// (an 8-bit PNG of the zscale interval, grey and alpha where the page has
// NaN), against fitspng and against astropy with Pillow making the same
// kind of picture of the same file, each a fresh process as a user runs it.
// The section writes its own inputs: a float32 sky (noise about 1000 with a
// standard deviation of 30, a few thousand stars), once with one pixel in a
// thousand NaN and once without.
#pragma once

#include <string>

#include "bench/convbench/Goals.h"
#include "bench/convbench/Measure.h"

namespace convbench {

// Runs the section on pages of size x size; outputs go to outDir.
void runPhysical(const Options& options, const Peers& peers, uint32_t size, const std::string& outDir,
                 Results& results);

}  // namespace convbench
