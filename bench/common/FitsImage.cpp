// The FITS writer of the bench's input images (see FitsImage.h).
#include "bench/common/FitsImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "bench/common/Files.h"
#include "bench/common/Stats.h"
#include "tests/support/FitsBuilder.h"

namespace bench {

// Each step can be undone, so different inputs give different results. The first addition keeps an
// input of 0 from staying 0.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

void gaussianNoise(float* samples, uint32_t width, uint32_t height, uint64_t seed, double mean,
                   double sigma) {
    auto rows = [&](uint32_t from, uint32_t to) {
        for (uint32_t y = from; y < to; ++y) {
            // The state depends on the seed and the row, not on the thread, so the number of cores
            // does not change the image. The row index goes into the upper half, apart from small
            // seeds.
            uint64_t r = mix(seed ^ (uint64_t{y} << 32)) | 1;  // xorshift needs a state other than 0
            auto uniform = [&r] {
                r ^= r << 13;
                r ^= r >> 7;
                r ^= r << 17;
                // The added 0.5 keeps the result above 0, where the logarithm below would be
                // infinite.
                return (double(r >> 11) + 0.5) / double(uint64_t{1} << 53);  // in (0, 1)
            };
            float* row = samples + size_t(y) * width;
            // Two uniform draws make two samples. For an odd width the last pair keeps only its
            // cosine half: width 5 runs x = 0, 2, 4, and column 5 is not written.
            for (uint32_t x = 0; x < width; x += 2) {
                const double radius = sigma * std::sqrt(-2.0 * std::log(uniform()));
                const double angle = 2.0 * std::numbers::pi * uniform();
                row[x] = float(mean + radius * std::cos(angle));
                if (x + 1 < width) row[x + 1] = float(mean + radius * std::sin(angle));
            }
        }
    };
    std::vector<std::thread> pool;
    const unsigned t = cores();
    // Neighbouring bands share their bounds, so no row is missed or done twice: 10 rows on 4
    // threads split at 0, 2, 5, 7 and 10. The product is 32-bit, so height times t must stay below
    // 2^32.
    for (unsigned i = 0; i < t; ++i) pool.emplace_back(rows, height * i / t, height * (i + 1) / t);
    // The threads refer to locals of this function and to the caller's buffer, so they must end
    // before it returns.
    for (auto& th : pool) th.join();
}

std::vector<uint8_t> imageHeader(bool primary, int bitpix, int64_t width, int64_t height, bool extend,
                                 const Cards& cards) {
    fits::Builder h;
    if (primary)
        h.card("SIMPLE", true);
    else
        h.card("XTENSION", "'IMAGE   '");
    h.card("BITPIX", bitpix).card("NAXIS", 2).card("NAXIS1", width).card("NAXIS2", height);
    if (extend) h.card("EXTEND", true);
    if (!primary) h.card("PCOUNT", 0).card("GCOUNT", 1);
    // The extra cards come last because FITS wants the mandatory ones first and in fixed order.
    for (const auto& [keyword, value] : cards) h.card(keyword, value);
    return std::move(h.end()).bytes();
}

bool writeImage(const std::string& path, int bitpix, int32_t width, int32_t height, const RowSamples& rows,
                const Cards& cards) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const std::vector<uint8_t> header = imageHeader(true, bitpix, width, height, false, cards);
    bool ok = writeAll(fd, header.data(), header.size());
    // Floating-point images have a negative bitpix: -32 gives 4 bytes, the same as 32.
    const size_t sampleBytes = size_t(bitpix < 0 ? -bitpix / 8 : bitpix / 8);
    std::vector<uint32_t> samples(static_cast<size_t>(width));
    std::vector<uint8_t> row(sampleBytes * size_t(width));
    for (int32_t r = 0; r < height && ok; ++r) {
        // The samples buffer is reused from row to row, so the callback must set all width
        // entries, or values of the previous row are written again.
        rows(r, samples.data());
        for (size_t i = 0; i < samples.size(); ++i) {
            uint8_t* p = row.data() + sampleBytes * i;
            // Big-endian order: the float 1.0, bit pattern 0x3F800000, is stored as 3F 80 00 00.
            for (size_t b = 0; b < sampleBytes; ++b)
                p[b] = uint8_t(samples[i] >> (8 * (sampleBytes - 1 - b)));
        }
        ok = writeAll(fd, row.data(), row.size());
    }
    const int64_t data = int64_t(row.size()) * height;
    // For 100 x 100 samples of 16 bits, 20000 bytes reach 2720 bytes into the last block, so 160
    // zeros follow; a full last block gets none.
    const std::vector<uint8_t> fill(size_t((kBlock - data % kBlock) % kBlock), 0);
    ok = ok && writeAll(fd, fill.data(), fill.size());
    return close(fd) == 0 && ok;
}

}  // namespace bench
