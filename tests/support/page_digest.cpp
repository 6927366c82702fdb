// Prints what the module makes of each file named on the command line: for
// every page, fltInfo's record and a digest of the rows fltLoad delivers
// (their bytes, indices and flags), or the status that ended the call. Built
// for every platform the module is built for, so that two builds can be
// compared on one corpus line by line.
//
//     page_digest MODULE FILE...
//
// Files are named by their last path component, so that outputs made from
// different folders compare equal.
#include "host/filter.h"
#include "host/kernel.h"
#include "support/Module.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct Digest {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a, 64 bits
    int32_t rows = 0;
    int32_t rowBytes = 0;

    void add(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    void add(uint32_t value) {
        const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                  uint8_t(value >> 24)};
        add(bytes, 4);
    }
};

int32_t FLT_CALL digestRow(uintptr_t context, BitmapDescriptor*, uint8_t* row, uint32_t flags, int32_t index,
                           int32_t count, uintptr_t) {
    auto& digest = *reinterpret_cast<Digest*>(context);
    digest.add(flags);
    digest.add(uint32_t(index));
    digest.add(uint32_t(count));
    digest.add(row, size_t(digest.rowBytes));
    ++digest.rows;
    return kStatusOk;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void describe(const Module& module, const std::string& path) {
    const std::string name = baseName(path);
    int32_t pages = 1;
    for (int32_t number = 1; number <= pages; ++number) {
        InfoRecord info{};
        info.totalPages = 1;
        ReadOptions options{7, 9, number};
        const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
        if (handle == -1) {
            std::printf("%s: cannot open\n", name.c_str());
            return;
        }
        InfoRequest infoRequest{handle, &info, &options};
        const int32_t infoStatus = module.info(&infoRequest);
        kernelClose(handle);
        if (infoStatus != kStatusOk) {
            std::printf("%s page %d: info status %d\n", name.c_str(), int(number), int(infoStatus));
            return;
        }
        pages = info.totalPages;
        std::printf("%s page %d: info %d %d x %d, %d bits, %" PRIu64
                    " bytes, orientation %d, colour order %d, "
                    "page %d of %d, pass %u %u",
                    name.c_str(), int(number), int(info.formatCode), int(info.width), int(info.height),
                    int(info.bitsPerPixel), info.byteSize, int(info.orientation), int(info.colorOrder),
                    int(info.pageNumber), int(info.totalPages), unsigned(info.passThrough1),
                    unsigned(info.passThrough2));
        Digest digest;
        BitmapDescriptor bitmap{info.width, info.height, info.bitsPerPixel, 0, 0};
        digest.rowBytes = info.bitsPerPixel / 8 * info.width;
        LoadRequest request{path.c_str(), &bitmap, digestRow, 0, reinterpret_cast<uintptr_t>(&digest),
                            &options};
        const int32_t loadStatus = module.load(&request);
        std::printf("; load status %d, %d rows, orientation %d, colour order %d, digest %016" PRIx64 "\n",
                    int(loadStatus), int(digest.rows), int(bitmap.orientation), int(bitmap.colorOrder),
                    digest.hash);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: page_digest MODULE FILE...\n");
        return 2;
    }
    const Module module(argv[1]);
    if (!module.ok()) {
        std::fprintf(stderr, "%s: %s\n", argv[1], module.error().c_str());
        return 1;
    }
    for (int i = 2; i < argc; ++i) describe(module, argv[i]);
    return 0;
}
