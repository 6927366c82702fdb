// The program's commands, each returning the process exit code
// (fitshost/base/Errors.hpp). Failures a command cannot report in its own
// output are thrown as ToolError; main prints them (as JSON with --json).
#pragma once

#include "fitshost/base/Budget.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/module/Module.hpp"
#include "fitshost/pictures/png/PngEncoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fitscli {

// The refusal of a run whose standard output is one of its inputs: its
// message goes to standard error, even with --json.
class StandardOutputIsAnInput : public fitshost::ToolError {
public:
    using fitshost::ToolError::ToolError;
};

// Options every command shares.
struct CommonArgs {
    bool quiet = false;  // no progress, no notes; errors only
};

struct InfoArgs {
    std::string file;
    std::optional<int32_t> page;
    bool allPages = false;    // list every page, not the first kInfoPagesListed
    std::optional<int> jobs;  // pages described at once
    bool json = false;
    bool asIs = false;  // hand the file to the filter untouched (PreparedInput.hpp)
    CommonArgs common;
};

// Pages the text listing of `info` shows without --all-pages.
inline constexpr int32_t kInfoPagesListed = 100;

struct LoadArgs {
    std::string file;
    std::optional<int32_t> page;
    std::string raw;  // "-": standard output
    bool json = false;
    bool asIs = false;  // hand the file to the filter untouched (PreparedInput.hpp)
    CommonArgs common;
};

struct ConvertArgs {
    std::vector<std::string> files;  // IN OUT, or the inputs of a batch
    std::optional<int32_t> page;
    bool allPages = false;
    std::optional<int> bits;
    std::optional<int> jobs;  // files of a batch, or pages of --all-pages, at once; of one
                              // conversion, the threads that write its PNG
    fitshost::PngLevel pngLevel = fitshost::PngLevel::Default;
    std::string outDir;                 // non-empty: batch mode
    std::optional<std::string> format;  // OUT's kind (required for "-"); batch: what FITS inputs become
    std::string stretch;                // --stretch INTERVAL[,TRANSFER]; empty: none
    std::string clip;                   // --clip LOW,HIGH for the percentile stretch
    std::optional<int32_t> thumbnail;   // --thumbnail N: the longer side of the picture
    std::optional<int64_t> plane;       // --plane N (from 1): one plane of a cube, in grey
    std::string stretchPlanes;          // --stretch-planes linked|separate; empty: linked
    std::string debayer;                // --debayer auto|none|PATTERN; empty: auto
    CommonArgs common;
    bool asIs = false;  // hand the files to the filter untouched (PreparedInput.hpp)
};

struct HeaderArgs {
    std::string file;
    std::optional<int32_t> hdu;   // counted as astropy counts them, 0 the primary
    std::optional<int32_t> page;  // a page as info numbers them
    bool all = false;             // every HDU
    bool json = false;
    bool stored = false;  // a tile-compressed image's table cards, not the image's
    CommonArgs common;
};

// Every input is read into a Snapshot charged to `budget` (one per run,
// shared by a batch's jobs); "-" is standard input.
[[nodiscard]] int runInfo(const fitshost::Module& module, const InfoArgs& args,
                          fitshost::MemoryBudget& budget);
[[nodiscard]] int runLoad(const fitshost::Module& module, const LoadArgs& args,
                          fitshost::MemoryBudget& budget);
// Reads cards only: the module is not needed.
[[nodiscard]] int runHeader(const HeaderArgs& args, fitshost::MemoryBudget& budget);
[[nodiscard]] int runConvert(const fitshost::Module& module, const ConvertArgs& args,
                             fitshost::MemoryBudget& budget);

}  // namespace fitscli
