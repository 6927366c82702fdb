// The filter module as a host sees it: a shared object found at run time
// and entered through its three unmangled C functions.
#pragma once

#include "host/filter.h"

#include <filesystem>
#include <string>

namespace fitshost {

// The module's file name on this platform.
inline constexpr const char* kModuleFileName = "libfitsfilter.so";

// Where a host looks for the module when its user names none.
struct ModuleLocation {
    std::filesystem::path hostDir;     // the folder of the host's own binary
    std::string buildDir;              // the folder the host is linked into in its build tree; "" for none
    std::string buildModule;           // the module built beside it there
    std::string installedRelativeDir;  // from the installed host's folder to the installed module's
};

// The one module a host loads by default: the build tree's module for a
// host that was linked in the build tree, the installed module (relative
// to the host) for every other copy. An installed host never looks in
// folders beside it that merely happen to hold a module.
[[nodiscard]] std::filesystem::path defaultModulePath(const ModuleLocation& location);

class Module {
public:
    // Loads the module at `path`. Throws ToolError (exit code kExitModule)
    // when it cannot be loaded or lacks one of the entry points.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

    // The entry points. The module keeps no state between calls, so these
    // may be called from any number of threads as long as each call has its
    // own request records and file handles.
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;

private:
    void* handle_ = nullptr;
    std::string path_;
};

}  // namespace fitshost
