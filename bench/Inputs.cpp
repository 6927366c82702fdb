/*
 * Writes the FITS files that the cases read, and provides the loops that complete short reads and
 * writes. Headers are built with fits::Builder, and the two files with extensions both start from
 * tinyPrimary. The extension file is put together in memory and written in one go, an image is
 * written row by row, and the table's data is only a length set on the file. Headers and data
 * units have to fill whole blocks of kBlock bytes, because a reader finds the next header by
 * counting blocks. A writer that returns false may leave a partial file behind.
 */
#include "bench/Inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/FitsBuilder.h"

namespace fitsbench {
namespace {

using Bytes = std::vector<uint8_t>;

bool writeFile(const std::string& path, const Bytes& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, bytes.data(), bytes.size());
    // close() comes first in the expression so that the descriptor is released even after a failed
    // write, and an error it reports counts as a failure.
    return close(fd) == 0 && ok;
}

// A tiny primary image that announces extensions.
Bytes tinyPrimary() {
    Bytes h = imageHeader(true, 8, 1, 1, true);
    h.resize(h.size() + size_t(kBlock), 0);  // its one data byte, filled to a block
    return h;
}

}  // namespace

// Works for any to above 0, not only powers of two: with to 2880, 2881 becomes 5760, while 2880
// and 0 stay as they are.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

bool readAll(int fd, uint8_t* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = read(fd, buffer + done, bytes - done);
        // A result of 0 is the end of the file. Without this test a file that is too short would
        // loop forever.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        // write() may take fewer bytes than it is given, so the next call goes on from done.
        const ssize_t n = write(fd, buffer + done, bytes - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// FITS fixes the order of the mandatory cards, so the calls must stay in this sequence. The
// callers here pass extend only for a primary header; in an extension the EXTEND card would fall
// between NAXIS2 and PCOUNT.
Bytes imageHeader(bool primary, int bitpix, int64_t width, int64_t height, bool extend) {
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

bool writeImage(const std::string& path, int bitpix, int32_t width, int32_t height,
                const std::function<uint32_t(Lcg&)>& sample) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const Bytes header = imageHeader(true, bitpix, width, height, false);
    bool ok = writeAll(fd, header.data(), header.size());
    const size_t bytesPerSample = size_t(bitpix / 8);
    Bytes row(bytesPerSample * size_t(width));
    // The seed depends on bitpix and width alone, so the same call with the same sample() gives
    // the same file on each run, and a shorter image repeats the first rows of a taller one.
    Lcg lcg{uint64_t(bitpix) * 7919u + uint64_t(width)};
    for (int32_t r = 0; r < height && ok; ++r) {
        for (int32_t i = 0; i < width; ++i) {
            const uint32_t v = sample(lcg);
            uint8_t* p = row.data() + bytesPerSample * size_t(i);
            // Most significant byte first, as FITS stores it: at 16 bits 0x1234 becomes 0x12,
            // 0x34, and higher bits of v are dropped.
            for (size_t b = 0; b < bytesPerSample; ++b) p[b] = uint8_t(v >> (8 * (bytesPerSample - 1 - b)));
        }
        ok = writeAll(fd, row.data(), row.size());
    }
    const int64_t data = int64_t(row.size()) * height;
    // The outer remainder gives no fill when the data already ends on a block; 512 bytes of data
    // get 2368 bytes of fill.
    const Bytes fill(size_t((kBlock - data % kBlock) % kBlock), 0);
    ok = ok && writeAll(fd, fill.data(), fill.size());
    return close(fd) == 0 && ok;
}

bool writeExtensions(const std::string& path, int count) {
    Bytes bytes = tinyPrimary();
    const Bytes header = imageHeader(false, 16, 16, 16, false);
    for (int i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), header.begin(), header.end());
        // The 16 x 16 samples of 2 bytes take 512 bytes, so one block holds them. Its fill value
        // counts from 0 to 127 and starts again, so neighbouring extensions differ.
        bytes.resize(bytes.size() + size_t(kBlock), uint8_t(i & 0x7F));
    }
    return writeFile(path, bytes);
}

// dataBytes should be a multiple of 1024, the row length, since NAXIS2 is a whole number of rows:
// 1048576 bytes give 1024 rows.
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
    // Set before the file is opened, so the caller gets the intended size even on failure. 1048576
    // data bytes round up to 365 blocks, 1051200 bytes.
    fileBytes = int64_t(bytes.size()) + int64_t(roundUp(size_t(dataBytes), kBlock));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes.data(), bytes.size());
    // Extending the file this way makes the data unit without writing it, so even a very large
    // table is quick to create.
    ok = ok && ftruncate(fd, fileBytes) == 0;
    return close(fd) == 0 && ok;
}

void warm(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    Bytes buffer(size_t{8} << 20);
    // The data is thrown away, and an error simply ends the loop: warming affects the timing, not
    // the result.
    while (read(fd, buffer.data(), buffer.size()) > 0) {}
    close(fd);
}

}  // namespace fitsbench
