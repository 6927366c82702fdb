// Input images for both bench programs: deterministic generators of
// pseudo-random numbers and of Gaussian noise, and the writer of a
// single-image FITS file (its header from the tests' FITS builder, extra
// cards as a caller gives them, big-endian samples, zero fill).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

constexpr int64_t kBlock = 2880;

// A 64-bit linear congruential generator: the same sequence on every run.
struct Lcg {
    uint64_t state;
    uint64_t step() { return state = state * 6364136223846793005u + 1442695040888963407u; }
    // The top 31 bits of the next state.
    uint32_t next() { return uint32_t(step() >> 33); }
    // Uniform in [0, 1), from the top 53 bits of the next state.
    double uniform() { return double(step() >> 11) / double(uint64_t{1} << 53); }
};

// SplitMix64's finaliser: a well-mixed 64-bit hash of x.
uint64_t mix(uint64_t x);

// Fills width x height samples with Gaussian noise about mean (Box-Muller
// pairs). Each row draws from its own stream, seeded from seed and its
// index, so that the rows are made on every core and still come out the
// same on every run.
void gaussianNoise(float* samples, uint32_t width, uint32_t height, uint64_t seed, double mean, double sigma);

// Cards after the mandatory ones: keyword and value text as the tests' FITS
// builder takes them (a string quoted, "'RGGB'"; a number as written).
using Cards = std::vector<std::pair<std::string, std::string>>;

// The header of a two-dimensional image, the primary one or an IMAGE
// extension (with PCOUNT and GCOUNT), padded to a block.
std::vector<uint8_t> imageHeader(bool primary, int bitpix, int64_t width, int64_t height, bool extend,
                                 const Cards& cards = {});

// Gives the samples of one row of the file (file order: row 0 is the first
// stored) as their 32-bit patterns, of which the writer keeps the low
// |bitpix| / 8 bytes; a -32 sample is its float's bit pattern.
using RowSamples = std::function<void(int32_t row, uint32_t* samples)>;

// A file of one primary image of bitpix 8, 16, 32 or -32.
bool writeImage(const std::string& path, int bitpix, int32_t width, int32_t height, const RowSamples& rows,
                const Cards& cards = {});

}  // namespace bench
