// The filter module loaded as a host loads it: dlopen of the shared object
// and dlsym of the three unmangled entry points, or on Windows LoadLibrary
// of the DLL and GetProcAddress. A failed load leaves every entry point null
// and the loader's message in error().
#pragma once

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include "host/filter.h"

class Module {
public:
    explicit Module(const char* path) {
#if defined(_WIN32)
        handle_ = LoadLibraryA(path);
        if (handle_ == nullptr) {
            error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
            return;
        }
#else
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* message = dlerror();
            error_ = message != nullptr ? message : "dlopen failed";
            return;
        }
#endif
        info = reinterpret_cast<FltInfoFn>(symbol("fltInfo"));
        load = reinterpret_cast<FltLoadFn>(symbol("fltLoad"));
        save = reinterpret_cast<FltSaveFn>(symbol("fltSave"));
        if (info == nullptr || load == nullptr || save == nullptr) error_ = "an entry point is missing";
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        if (handle_ == nullptr) return;
#if defined(_WIN32)
        FreeLibrary(handle_);
#else
        dlclose(handle_);
#endif
    }

    // True when the module loaded and all three entry points resolved.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;

private:
#if defined(_WIN32)
    // GetProcAddress's FARPROC goes through void* to the entry point's type.
    void* symbol(const char* name) { return reinterpret_cast<void*>(GetProcAddress(handle_, name)); }
    HMODULE handle_ = nullptr;
#else
    void* symbol(const char* name) { return dlsym(handle_, name); }
    void* handle_ = nullptr;
#endif
    std::string error_;
};
