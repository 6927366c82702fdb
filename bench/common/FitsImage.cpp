// The FITS writer of the bench's input images (see FitsImage.h).
#include "bench/common/FitsImage.h"

#include <fcntl.h>
#include <unistd.h>

#include "bench/common/Files.h"
#include "tests/support/FitsBuilder.h"

namespace bench {

std::vector<uint8_t> imageHeader(bool primary, int bitpix, int64_t width, int64_t height, bool extend) {
    fits::Builder h;
    if (primary)
        h.card("SIMPLE", true);
    else
        h.card("XTENSION", "'IMAGE   '");
    h.card("BITPIX", bitpix).card("NAXIS", 2).card("NAXIS1", width).card("NAXIS2", height);
    if (extend) h.card("EXTEND", true);
    if (!primary) h.card("PCOUNT", 0).card("GCOUNT", 1);
    return std::move(h.end()).bytes();
}

bool writeImage(const std::string& path, int bitpix, int32_t width, int32_t height, const RowSamples& rows) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const std::vector<uint8_t> header = imageHeader(true, bitpix, width, height, false);
    bool ok = writeAll(fd, header.data(), header.size());
    const size_t sampleBytes = size_t(bitpix < 0 ? -bitpix / 8 : bitpix / 8);
    std::vector<uint32_t> samples(static_cast<size_t>(width));
    std::vector<uint8_t> row(sampleBytes * size_t(width));
    for (int32_t r = 0; r < height && ok; ++r) {
        rows(r, samples.data());
        for (size_t i = 0; i < samples.size(); ++i) {
            uint8_t* p = row.data() + sampleBytes * i;
            for (size_t b = 0; b < sampleBytes; ++b)
                p[b] = uint8_t(samples[i] >> (8 * (sampleBytes - 1 - b)));
        }
        ok = writeAll(fd, row.data(), row.size());
    }
    const int64_t data = int64_t(row.size()) * height;
    const std::vector<uint8_t> fill(size_t((kBlock - data % kBlock) % kBlock), 0);
    ok = ok && writeAll(fd, fill.data(), fill.size());
    return close(fd) == 0 && ok;
}

}  // namespace bench
