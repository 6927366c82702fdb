// fitsbench's cases through the module's entry points and through CFITSIO
// doing the same work in the same process (the floors of that work are in
// Floors.h). Each returns false when its work failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/filter.h"

namespace fitsbench {

// The module's entry points, loaded once before any child is forked.
struct ModuleApi {
    void* handle = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
};

// Image data and the host's rows for the save cases, made before forking.
struct SaveSource {
    int bitpix = 8;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> host;     // rows as the host holds them
    std::vector<uint8_t> encoded;  // the file the module writes, in one buffer
    size_t rowBytes() const { return size_t(bitpix / 8) * size_t(width); }
};

// A bitpix x n x n source of pseudo-random host rows, with the file the
// module must write for it.
SaveSource makeSaveSource(int bitpix, int32_t n);

// ---- ours
bool oursLoad(const ModuleApi& module, const std::string& path, int bitpix, int32_t width, int32_t height);
bool oursSave(const ModuleApi& module, const SaveSource& source, const std::string& path);
// fltInfo on a handle that the host opened through the kernel (kernel: true)
// or with open() itself; pages is the page count the walk must report (0:
// any).
bool oursInfo(const ModuleApi& module, const std::string& path, bool kernel, int32_t pages);

// ---- CFITSIO
bool cfitsioLoad(const std::string& path, int bitpix, int32_t width, int32_t height);
bool cfitsioSave(const SaveSource& source, const std::string& path);
// Moves through every HDU; hdus is how many the file must have.
bool cfitsioWalk(const std::string& path, int hdus);

}  // namespace fitsbench
