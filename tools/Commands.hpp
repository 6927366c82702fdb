// The tool's commands, each returning the process exit code (Errors.hpp).
#pragma once

#include "tools/Budget.hpp"
#include "tools/Module.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fitstool {

struct InfoArgs {
    std::string file;
    std::optional<int32_t> page;
    bool json = false;
    bool asIs = false;  // hand the file to the filter untouched (Prepare.hpp)
};

struct LoadArgs {
    std::string file;
    std::optional<int32_t> page;
    std::string raw;
    bool json = false;
    bool asIs = false;  // hand the file to the filter untouched (Prepare.hpp)
};

struct ConvertArgs {
    std::vector<std::string> files;  // IN OUT, or the inputs of a batch
    std::optional<int32_t> page;
    bool allPages = false;
    std::optional<int> bits;
    std::optional<unsigned> jobs;
    std::string outDir;              // non-empty: batch mode
    std::string format = "png";      // batch: the picture format FITS inputs become
    bool asIs = false;               // hand the files to the filter untouched (Prepare.hpp)
};

// Every input is read into a Snapshot charged to `budget` (one per run,
// shared by a batch's jobs); "-" is standard input.
[[nodiscard]] int runInfo(const Module& module, const InfoArgs& args, MemoryBudget& budget);
[[nodiscard]] int runLoad(const Module& module, const LoadArgs& args, MemoryBudget& budget);
[[nodiscard]] int runConvert(const Module& module, const ConvertArgs& args, MemoryBudget& budget);

} // namespace fitstool
