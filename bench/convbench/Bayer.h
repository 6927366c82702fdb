// The "bayer" section: a one-shot-colour camera frame made into a colour
// PNG, `fitsfilter convert IN.fits OUT.png --stretch zscale` (the mosaic's
// zscale interval, one for all three colours, through a linear stretch,
// then demosaiced: an 8-bit RGB PNG), against astropy, numpy and Pillow
// making the same kind of picture of the same file with a bilinear
// demosaic, each a fresh process as a user runs it. Pillow writes 8-bit
// RGB PNGs only, so that is the picture compared; ours without a stretch
// (a 16-bit RGB PNG of the frame's range) is a row of its own, without a
// goal. The section writes its own frame: a 16-bit RGGB mosaic (BZERO
// 32768) of a coloured sky: a sky glow rising across the frame, Gaussian
// noise, a few broad nebulae in red and in teal and a few thousand stars
// from red to blue.
#pragma once

#include <string>

#include "bench/convbench/Goals.h"
#include "bench/convbench/Measure.h"

namespace convbench {

// Runs the section on a frame of size x size; outputs go to outDir.
void runBayer(const Options& options, const Peers& peers, uint32_t size, const std::string& outDir,
              Results& results);

}  // namespace convbench
