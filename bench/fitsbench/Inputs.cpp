// fitsbench's input files (see Inputs.h).
#include "bench/fitsbench/Inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "bench/common/Files.h"
#include "bench/common/FitsImage.h"
#include "tests/support/FitsBuilder.h"

namespace fitsbench {
namespace {

using Bytes = std::vector<uint8_t>;
using bench::kBlock;

// Produces the FITS files that the load and walk cases read. Small structures are assembled in
// memory and written in one go through writeFile, images are generated row by row, and the large
// table gets real headers but only a reserved data area. Samples come from a generator seeded by
// depth and size, so repeated runs measure the same data. Failure is reported as false; the images
// are warmed here, the other two files by the caller.
bool writeFile(const std::string& path, const Bytes& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = bench::writeAll(fd, bytes.data(), bytes.size());
    // close stands first so that the descriptor is released even after a failed write; its result
    // counts because some file systems report a write error only then.
    return close(fd) == 0 && ok;
}

// A tiny primary image that announces extensions.
Bytes tinyPrimary() {
    Bytes h = bench::imageHeader(true, 8, 1, 1, true);
    h.resize(h.size() + size_t(kBlock), 0);  // its one data byte, filled to a block
    return h;
}

// Uniform samples over the whole range of the depth (8-bit, 16-bit) or
// over +-10^6 (32-bit); 100..1600 for the stretch.
std::function<uint32_t(bench::Lcg&)> samplesOf(const Image& im) {
    if (im.bitpix == 8) return [](bench::Lcg& g) { return g.next() & 0xFF; };
    if (!im.smallRange && im.bitpix == 16) return [](bench::Lcg& g) { return g.next() & 0xFFFF; };
    if (im.smallRange) return [](bench::Lcg& g) { return 100 + g.next() % 1501; };
    // The cast to signed precedes the subtraction: a remainder of 0 becomes -1000000 and is handed
    // on as its two's complement bits.
    return [](bench::Lcg& g) { return uint32_t(int32_t(g.next() % 2000001) - 1000000); };
}

}  // namespace

std::string sizeName(int32_t n) { return std::to_string(n) + "x" + std::to_string(n); }

bool writeImages(const std::string& dir, int32_t n, std::map<std::string, std::string>& paths) {
    for (const Image& im : kImages) {
        // The "s" keeps the two 16-bit images apart: 16_1024.fits and 16s_1024.fits.
        const std::string path = dir + "/" + std::to_string(im.bitpix) + (im.smallRange ? "s" : "") + "_" +
                                 std::to_string(n) + ".fits";
        bench::Lcg lcg{uint64_t(im.bitpix) * 7919u + uint64_t(n)};
        const auto sample = samplesOf(im);
        const bool ok = bench::writeImage(path, im.bitpix, n, n, [&](int32_t, uint32_t* samples) {
            for (int32_t i = 0; i < n; ++i) samples[i] = sample(lcg);
        });
        if (!ok) return false;
        bench::warm(path);
        // The key has no space between label and size, as in "8-bit1024x1024"; runLoads builds the
        // same string.
        paths[std::string(im.label) + sizeName(n)] = path;
    }
    return true;
}

bool writeExtensions(const std::string& path, int count) {
    Bytes bytes = tinyPrimary();
    const Bytes header = bench::imageHeader(false, 16, 16, 16, false);
    for (int i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), header.begin(), header.end());
        // The 16 x 16 samples of 2 bytes take 512 bytes, so one block holds them. resize fills the
        // whole block with the extension's number modulo 128.
        bytes.resize(bytes.size() + size_t(kBlock), uint8_t(i & 0x7F));
    }
    return writeFile(path, bytes);
}

bool writeTable(const std::string& path, int64_t dataBytes, int64_t& fileBytes) {
    Bytes bytes = tinyPrimary();
    const Bytes header = std::move(fits::Builder()
                                       .card("XTENSION", "'BINTABLE'")
                                       .card("BITPIX", 8)
                                       .card("NAXIS", 2)
                                       .card("NAXIS1", 1024)
                                       .card("NAXIS2", dataBytes / 1024)
                                       .card("PCOUNT", 0)
                                       .card("GCOUNT", 1)
                                       .card("TFIELDS", 1)
                                       .card("TFORM1", "'1024B   '")
                                       .end())
                             .bytes();
    bytes.insert(bytes.end(), header.begin(), header.end());
    // The data unit is padded to whole blocks: with FITS's 2880-byte blocks, 64 MiB becomes 23302
    // blocks or 67109760 bytes. The row count in the header is dataBytes / 1024, so dataBytes
    // should be a multiple of 1024.
    fileBytes = int64_t(bytes.size()) + int64_t(bench::roundUp(size_t(dataBytes), kBlock));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = bench::writeAll(fd, bytes.data(), bytes.size());
    ok = ok && ftruncate(fd, fileBytes) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace fitsbench
