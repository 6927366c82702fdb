// fitsbench's floors (see Floors.h).
#include "bench/fitsbench/Floors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/common/Files.h"
#include "bench/common/FitsImage.h"
#include "bench/fitsbench/Samples.h"

namespace fitsbench {
namespace {

using bench::kBlock;

// Opens the file, reads all samples in one go and swaps them if asked. The buffer type is a
// template parameter, so both kinds of memory run the same code; its allocation is part of the
// measured work.
template <typename Buffer>
bool floorPageInto(const std::string& path, int bitpix, size_t samples, bool doSwap) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const size_t bytes = samples * size_t(bitpix / 8);
    Buffer page(bytes);
    // The order matters: the null test guards the read, and the seek skips the header, which must
    // fit in one block.
    bool ok =
        page.data != nullptr && lseek(fd, kBlock, SEEK_SET) == kBlock && bench::readAll(fd, page.data, bytes);
    close(fd);
    // 8-bit data passes through unchanged even when a swap is asked for.
    if (ok && doSwap) {
        if (bitpix == 16)
            swap16(page.data, samples);
        else if (bitpix == 32)
            swap32(page.data, samples);
    }
    return ok;
}

}  // namespace

// The reads follow each other from the start of the data, reusing one row buffer, and stop at the
// first that fails.
bool floorRows(const std::string& path, size_t rowBytes, int32_t height) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    MallocBuffer row(rowBytes);
    bool ok = lseek(fd, kBlock, SEEK_SET) == kBlock;
    for (int32_t r = 0; r < height && ok; ++r) ok = bench::readAll(fd, row.data, rowBytes);
    close(fd);
    return ok;
}

bool floorPage(const std::string& path, int bitpix, size_t samples, bool doSwap, PageBuffer buffer) {
    return buffer == PageBuffer::kHuge ? floorPageInto<HugeBuffer>(path, bitpix, samples, doSwap)
                                       : floorPageInto<MallocBuffer>(path, bitpix, samples, doSwap);
}

// Needs two passes over the samples, because the grey map can be built only when the minimum and
// maximum of the whole image are known.
bool floorConvert32(const std::string& path, int32_t width, int32_t height, Reads reads) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const size_t rowBytes = 4 * size_t(width);
    HugeBuffer page(rowBytes * size_t(height));
    bool ok = page.data != nullptr && lseek(fd, kBlock, SEEK_SET) == kBlock;
    if (ok && reads == Reads::kOneRead) ok = bench::readAll(fd, page.data, rowBytes * size_t(height));
    // Starts inverted so that the first row replaces both ends. Rows spanning -5 to 7 and 3 to 20
    // then give -5 to 20.
    Range range{INT32_MAX, INT32_MIN};
    for (int32_t r = 0; r < height && ok; ++r) {
        uint8_t* row = page.data + rowBytes * size_t(r);
        if (reads == Reads::kRowReads) ok = bench::readAll(fd, row, rowBytes);
        // Swaps the row in place as well as measuring it, so after this loop the page holds native
        // integers, which the cast below relies on.
        const Range rowRange = swap32AndRange(row, size_t(width));
        range = {std::min(range.lo, rowRange.lo), std::max(range.hi, rowRange.hi)};
    }
    close(fd);
    // Leaves before the map is built, since after a failed read the range covers just part of the
    // image.
    if (!ok) return false;
    const Grey32Map map(range);
    for (int32_t r = 0; r < height; ++r)
        grey32Row(reinterpret_cast<int32_t*>(page.data + rowBytes * size_t(r)), width, map);
    return true;
}

bool floorWrite(const SaveSource& source, const std::string& path, WritePattern pattern) {
    // Truncating makes each repetition write a fresh file and lets the patterns share one path.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    if (pattern == WritePattern::kOneWrite) {
        ok = bench::writeAll(fd, source.encoded.data(), source.encoded.size());
    } else {
        // Per row: the finished bytes written as they stand, or the module's
        // work without the module: each host row copied into one row
        // buffer, byte-swapped (a vectorised swap stands for the
        // conversion) and written. The header and the fill are one write
        // each.
        const size_t bytes = source.rowBytes();
        const uint8_t* p = source.encoded.data();
        std::vector<uint8_t> row(bytes);
        ok = bench::writeAll(fd, p, size_t(kBlock));
        for (int32_t r = 0; r < source.height && ok; ++r) {
            if (pattern == WritePattern::kRowWrites) {
                ok = bench::writeAll(fd, p + size_t(kBlock) + bytes * size_t(r), bytes);
                continue;
            }
            std::memcpy(row.data(), source.host.data() + bytes * size_t(r), bytes);
            if (source.bitpix == 16)
                swap16(row.data(), size_t(source.width));
            else if (source.bitpix == 32)
                swap32(row.data(), size_t(source.width));
            ok = bench::writeAll(fd, row.data(), bytes);
        }
        // Offset of the fill behind the last row. encoded is rounded up to whole blocks, so its
        // size is never below this and the subtraction cannot wrap.
        const size_t at = size_t(kBlock) + bytes * size_t(source.height);
        ok = ok && bench::writeAll(fd, p + at, source.encoded.size() - at);
    }
    // close comes first in the condition so that it runs even after a failed write; an error it
    // reports also fails the case.
    return close(fd) == 0 && ok;
}

// Looks at the first 80 bytes, one FITS card, of each block and counts those starting with X, as
// the XTENSION card of an extension header does. The table's data must not have an X at the start
// of a block, or the count would be wrong.
bool floorWalk(const std::string& path, int64_t fileBytes, WalkPattern pattern) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    char c[80];
    int64_t found = 0;
    const int64_t firstBlock = 2 * kBlock;  // after the primary header and data
    if (pattern == WalkPattern::kReadAndSeek) {
        lseek(fd, firstBlock, SEEK_SET);
        for (int64_t at = firstBlock; at < fileBytes; at += kBlock) {
            if (read(fd, c, 80) != 80) break;
            found += c[0] == 'X';
            // The target is absolute, so the 80 bytes just read need not be subtracted.
            lseek(fd, at + kBlock, SEEK_SET);
        }
    } else if (pattern == WalkPattern::kPread) {
        for (int64_t at = firstBlock; at < fileBytes; at += kBlock) {
            if (pread(fd, c, 80, at) != 80) break;
            found += c[0] == 'X';
        }
    } else {
        // fileBytes must not exceed the real size: touching a mapped page that lies wholly past
        // the end of the file raises SIGBUS instead of returning an error. If the mapping fails,
        // found stays 0 and the case reports failure.
        void* map = mmap(nullptr, size_t(fileBytes), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const auto* bytes = static_cast<const char*>(map);
            for (int64_t at = firstBlock; at < fileBytes; at += kBlock) {
                std::memcpy(c, bytes + at, 80);
                found += c[0] == 'X';
            }
            munmap(map, size_t(fileBytes));
        }
    }
    close(fd);
    return found == 1;  // the table's own header
}

}  // namespace fitsbench
