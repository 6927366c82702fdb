// convbench --codecs: every deflate implementation the PNG encoder could
// use (zlib's strategies, libdeflate's levels, ISA-L's where it was
// installed at build time), on the encoder's own filtered rows, in strips
// on every core and on one thread, and the cost of joining the strips.
#pragma once

#include "bench/convbench/Inputs.h"

namespace convbench {

void compareCodecs(const Picture& p, const char* name, bool quick);

}  // namespace convbench
