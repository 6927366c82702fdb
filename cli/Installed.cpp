/*
 * Supplies the version text and the places to look for the filter module: macros the build may
 * define, with fallbacks here, and the running program's own folder, looked up afresh on each
 * call.
 */
#include "cli/Installed.hpp"

#include <system_error>

// Set by cli/CMakeLists.txt from the install layout and the build tree.
#ifndef FITSFILTER_VERSION
#define FITSFILTER_VERSION "unknown"
#endif
#ifndef FITSFILTER_INSTALLED_MODULE_RELDIR
#define FITSFILTER_INSTALLED_MODULE_RELDIR "../lib/fitsfilter"
#endif
#ifndef FITSFILTER_BUILD_PROGRAM_DIR
#define FITSFILTER_BUILD_PROGRAM_DIR ""
#endif
#ifndef FITSFILTER_BUILD_MODULE
#define FITSFILTER_BUILD_MODULE ""
#endif

namespace fitscli {
namespace {

std::filesystem::path executableDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a readable link the working directory stands in; both calls report through ec
    // instead of throwing, and a second failure gives an empty path.
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

}  // namespace

const char* programVersion() { return FITSFILTER_VERSION; }

const char* installedModuleRelativeDir() { return FITSFILTER_INSTALLED_MODULE_RELDIR; }

fitshost::ModuleLocation programModuleLocation() {
    return {executableDir(), FITSFILTER_BUILD_PROGRAM_DIR, FITSFILTER_BUILD_MODULE,
            FITSFILTER_INSTALLED_MODULE_RELDIR};
}

}  // namespace fitscli
