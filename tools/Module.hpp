// The filter module as the tool sees it: a shared object found at run time
// and entered through its three unmangled C functions.
#pragma once

#include "host/filter.h"

#include <string>

namespace fitstool {

class Module {
public:
    // Loads the module at `path`, or, when `path` is empty, the default
    // module (see defaultModulePath). Throws
    // ToolError (exit code kExitModule) when it cannot be loaded or lacks one
    // of the entry points.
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

// The module loaded when --module is not given: the installed module,
// found relative to the program; the program run from its build tree loads
// the module built with it.
[[nodiscard]] std::string defaultModulePath();

}  // namespace fitstool
