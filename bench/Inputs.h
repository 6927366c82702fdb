// The bench's input files, written into a fresh folder before any case
// runs and read once, so that every case finds them in the page cache; and
// the plain file I/O the floors share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fitsbench {

constexpr int64_t kBlock = 2880;

size_t roundUp(size_t n, size_t to);

// read() and write() until the count is moved; false on an error or end of
// file first.
bool readAll(int fd, uint8_t* buffer, size_t bytes);
bool writeAll(int fd, const uint8_t* buffer, size_t bytes);

// Deterministic pseudo-random samples.
struct Lcg {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return uint32_t(state >> 33);
    }
};

// The header of a two-dimensional image, the primary one or an IMAGE
// extension (with PCOUNT and GCOUNT), padded to a block.
std::vector<uint8_t> imageHeader(bool primary, int bitpix, int64_t width, int64_t height, bool extend);

// A single-image file: header, big-endian samples from sample(), zero fill.
bool writeImage(const std::string& path, int bitpix, int32_t width, int32_t height,
                const std::function<uint32_t(Lcg&)>& sample);

// A primary image and count small IMAGE extensions (16-bit 16 x 16).
bool writeExtensions(const std::string& path, int count);

// A primary image and one BINTABLE extension of dataBytes; the data unit is
// left as a hole (it reads as zeros), the headers are written. fileBytes is
// the file's size.
bool writeTable(const std::string& path, int64_t dataBytes, int64_t& fileBytes);

// Reads a file once so that every case finds it in the page cache.
void warm(const std::string& path);

}  // namespace fitsbench
