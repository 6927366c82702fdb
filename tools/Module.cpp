#include "tools/Module.hpp"

#include "tools/Errors.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#ifndef FITSFILTER_INSTALLED_MODULE_RELDIR
#define FITSFILTER_INSTALLED_MODULE_RELDIR "../lib/fitsfilter"
#endif

namespace fitstool {
namespace {

constexpr const char* kModuleFileName = "libfitsfilter.so";

std::filesystem::path executableDir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::filesystem::current_path(ec);
    }
    return exe.parent_path();
}

std::vector<std::filesystem::path> defaultModuleCandidates()
{
    const auto dir = executableDir();
    return {
        dir / kModuleFileName,
        dir / ".." / "Common" / kModuleFileName,   // the build tree
        dir / FITSFILTER_INSTALLED_MODULE_RELDIR / kModuleFileName,
    };
}

} // namespace

std::string defaultModulePath()
{
    const auto candidates = defaultModuleCandidates();
    for (const auto& c : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(c, ec)) {
            return c.lexically_normal().string();
        }
    }
    return {};
}

Module::Module(const std::string& path) : path_(path)
{
    if (path_.empty()) {
        path_ = defaultModulePath();
        if (path_.empty()) {
            std::string tried;
            for (const auto& c : defaultModuleCandidates()) {
                tried += "\n  " + c.lexically_normal().string();
            }
            throw ToolError(kExitModule, std::string("cannot find ") + kModuleFileName +
                                             "; looked in:" + tried + "\nuse --module PATH");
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

Module::~Module()
{
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

} // namespace fitstool
