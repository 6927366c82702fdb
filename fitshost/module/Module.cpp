/*
 * Finds the filter's shared library and binds its three entry points. The path chosen first goes
 * to the constructor, which loads the library and looks up each function; the function pointers
 * then stay valid as long as the Module lives, since the destructor unloads the library.
 */
#include "fitshost/module/Module.hpp"

#include "fitshost/base/Errors.hpp"

#include <dlfcn.h>

#include <system_error>

namespace fitshost {

std::filesystem::path defaultModulePath(const ModuleLocation& location) {
    std::error_code ec;
    // With the error code passed, a build folder that does not exist compares as false instead of
    // throwing, so the installed path is chosen.
    if (!location.buildDir.empty() && std::filesystem::equivalent(location.hostDir, location.buildDir, ec)) {
        return location.buildModule;
    }
    return (location.hostDir / location.installedRelativeDir / kModuleFileName).lexically_normal();
}

Module::Module(const std::string& path) : path_(path) {
    // dlopen searches the library path for a bare name; a path with a slash
    // is taken as it stands, which is what a user giving --module means.
    std::string openPath = path_;
    if (openPath.find('/') == std::string::npos) {
        openPath = "./" + openPath;
    }
    handle_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw ToolError(kExitModule, "cannot load the filter module " + path_ + ": " +
                                         (why != nullptr ? why : "unknown error"));
    }
    auto entry = [this](const char* name) {
        dlerror();
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr) {
            // A constructor that throws never runs the destructor, so the handle has to be closed
            // here.
            dlclose(handle_);
            handle_ = nullptr;
            throw ToolError(kExitModule, "the module " + path_ + " does not export " + name);
        }
        return symbol;
    };
    info = reinterpret_cast<FltInfoFn>(entry("fltInfo"));
    load = reinterpret_cast<FltLoadFn>(entry("fltLoad"));
    save = reinterpret_cast<FltSaveFn>(entry("fltSave"));
}

Module::~Module() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

}  // namespace fitshost
