// Fresh-process loads: convbench re-executes itself as a minimal host that
// dlopens the module and loads one page, and as that load's floor, a fresh
// process that makes the loader's reads with the kernel into the buffers
// the loader holds. The two take turns, back to back and after idling, so
// that both meet the same state of the machine; the goals give the load's
// tail against its median and against the floor's.
#pragma once

#include <cstdint>
#include <string>

#include "bench/convbench/Goals.h"
#include "bench/convbench/Inputs.h"
#include "bench/convbench/Measure.h"

namespace convbench {

// The two child modes (--load-once, --floor-once): each prints its seconds
// first on its standard output and returns the process's exit status.
int loadOnce(const std::string& module, const std::string& path);
int floorLoadOnce(const std::string& path, int32_t rows, int32_t rowBytes, bool hold);

// The section: self is this program's path; scratch files go to outDir.
void runFreshLoads(const Options& options, const std::string& self, const Inputs& inputs,
                   const std::string& outDir, Results& results);

}  // namespace convbench
