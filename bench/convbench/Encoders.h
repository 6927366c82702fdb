// convbench's in-process PNG encoders: libpng with its defaults (the
// writer the program had before its own) against each level of ours on one
// thread and on every core, on the same picture; sizes as ratios to
// libpng's.
#pragma once

#include <cmath>
#include <cstdint>

#include "bench/convbench/Inputs.h"

namespace convbench {

struct Encoded {
    double seconds = NAN;
    int64_t bytes = -1;
};

// Prints the table for picture p (named in its title) and returns libpng's
// figures, the reference of the sizes and of the end-to-end estimates.
Encoded compareEncoders(const Picture& p, const char* name);

}  // namespace convbench
