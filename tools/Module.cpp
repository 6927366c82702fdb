#include "tools/Module.hpp"

#include "tools/Errors.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#ifndef FITSFILTER_INSTALLED_MODULE_RELDIR
#define FITSFILTER_INSTALLED_MODULE_RELDIR "../lib/fitsfilter"
#endif
// The folder the program is linked into in its build tree, and the module
// built beside it there.
#ifndef FITSFILTER_BUILD_PROGRAM_DIR
#define FITSFILTER_BUILD_PROGRAM_DIR ""
#endif
#ifndef FITSFILTER_BUILD_MODULE
#define FITSFILTER_BUILD_MODULE ""
#endif

namespace fitstool {
namespace {

constexpr const char* kModuleFileName = "libfitsfilter.so";

std::filesystem::path executableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::filesystem::current_path(ec);
    }
    return exe.parent_path();
}

// The one module a program loads by default: the build tree's module for
// the program that was linked in the build tree, the installed module for
// every other copy. An installed program never looks in folders beside it
// that happen to hold a module.
std::filesystem::path defaultModuleCandidate() {
    const auto dir = executableDir();
    std::error_code ec;
    const std::string buildDir = FITSFILTER_BUILD_PROGRAM_DIR;
    if (!buildDir.empty() && std::filesystem::equivalent(dir, buildDir, ec)) {
        return FITSFILTER_BUILD_MODULE;
    }
    return (dir / FITSFILTER_INSTALLED_MODULE_RELDIR / kModuleFileName).lexically_normal();
}

}  // namespace

std::string defaultModulePath() { return defaultModuleCandidate().string(); }

Module::Module(const std::string& path) : path_(path) {
    if (path_.empty()) {
        path_ = defaultModulePath();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path_, ec)) {
            throw ToolError(kExitModule, "cannot find the filter module " + path_ + "; use --module PATH");
        }
    }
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

}  // namespace fitstool
