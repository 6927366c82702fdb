// The filter module loaded as a host loads it: dlopen of the shared object
// and dlsym of the three unmangled entry points. A failed load leaves every
// entry point null and the loader's message in error().
#pragma once

#include <dlfcn.h>

#include <string>

#include "host/filter.h"

class Module {
public:
    explicit Module(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr) {
            const char* message = dlerror();
            error_ = message != nullptr ? message : "dlopen failed";
            return;
        }
        info = reinterpret_cast<FltInfoFn>(dlsym(handle_, "fltInfo"));
        load = reinterpret_cast<FltLoadFn>(dlsym(handle_, "fltLoad"));
        save = reinterpret_cast<FltSaveFn>(dlsym(handle_, "fltSave"));
        if (info == nullptr || load == nullptr || save == nullptr) error_ = "an entry point is missing";
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module()
    {
        if (handle_ != nullptr) dlclose(handle_);
    }

    // True when the module loaded and all three entry points resolved.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;

private:
    void* handle_;
    std::string error_;
};
