/*
 * Holds the cases of a FITS benchmark: the same loads, saves and header walks done by the module,
 * by CFITSIO and by bare system calls that serve as floors. makeSaveSource builds the pixels in
 * host form together with the finished file, and the save cases take their rows from it. The
 * module is driven through callbacks whose state travels as an integer-cast pointer in the
 * request's user data. The CFITSIO load repeats the module's grey conversions and feeds the same
 * row sink. Each case opens and closes its own file and returns false when a step it checks fails.
 */
#include "bench/Cases.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bench/Inputs.h"
#include "host/kernel.h"
#include "platform/muldiv.h"

namespace fitsbench {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// ---------------------------------------------------------------- buffers

// An anonymous mapping aligned to 2 MiB and marked for transparent huge
// pages: what the best floor reads into.
struct HugeBuffer {
    // A zero request becomes one byte and so one whole huge page; with a length of 0 the trimming
    // below would unmap everything and leave data pointing at nothing.
    explicit HugeBuffer(size_t bytes) : length(roundUp(bytes == 0 ? 1 : bytes, kHugePage)) {
        // mmap promises only small-page alignment, so one extra huge page is mapped and both ends
        // are trimmed. With length 2 MiB and base at 3 MiB, the 4 MiB span ends at 7 MiB: 3 to 4
        // and 6 to 7 are unmapped and 4 to 6 is kept.
        const size_t span = length + kHugePage;
        void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // data stays null here, which is how the user of the buffer learns of the failure and why
        // the destructor tests it.
        if (raw == MAP_FAILED) return;
        const auto base = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = roundUp(base, kHugePage);
        if (aligned > base) munmap(raw, aligned - base);
        const uintptr_t end = base + span;
        if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
        data = reinterpret_cast<uint8_t*>(aligned);
        // This is advice only: if the system declines, the buffer still works with ordinary pages,
        // so the result is not checked.
        madvise(data, length, MADV_HUGEPAGE);
    }
    ~HugeBuffer() {
        if (data != nullptr) munmap(data, length);
    }
    HugeBuffer(const HugeBuffer&) = delete;
    HugeBuffer& operator=(const HugeBuffer&) = delete;
    uint8_t* data = nullptr;
    size_t length;
};

struct MallocBuffer {
    // malloc(0) may return null, so at least one byte is requested and a null data means failure
    // alone.
    explicit MallocBuffer(size_t bytes) : data(static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes))) {}
    ~MallocBuffer() { std::free(data); }
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;
    uint8_t* data;
};

// ---------------------------------------------------------------- byte loops

// The floors' byte swaps, vectorised and dispatched at run time.
[[gnu::target_clones("avx2", "default")]] void swap16(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        // Going through memcpy lets p have any alignment and avoids reading bytes through a
        // pointer of another type.
        std::memcpy(&v, p + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(p + 2 * i, &v, 2);
    }
}

[[gnu::target_clones("avx2", "default")]] void swap32(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(p + 4 * i, &v, 4);
    }
}

// The module's conversions, written again for the CFITSIO cases: CFITSIO
// gives native samples, the same conversion then runs per row.
[[gnu::target_clones("avx2", "default")]] void range16(const int16_t* s, size_t n, int32_t& lo, int32_t& hi) {
    // The seeds are the opposite extremes, so the first sample replaces both. An empty input
    // returns lo above hi, which Grey16Map treats as no stretch.
    int32_t a = INT16_MAX, b = INT16_MIN;
    for (size_t i = 0; i < n; ++i) {
        a = s[i] < a ? s[i] : a;
        b = s[i] > b ? s[i] : b;
    }
    lo = a;
    hi = b;
}

[[gnu::target_clones("avx2", "default")]] void range32(const int32_t* s, size_t n, int32_t& lo, int32_t& hi) {
    // Seeds from the first sample, so n must be at least 1.
    int32_t a = s[0], b = s[0];
    for (size_t i = 0; i < n; ++i) {
        a = s[i] < a ? s[i] : a;
        b = s[i] > b ? s[i] : b;
    }
    lo = a;
    hi = b;
}

// Lookup from a sample's distance above the minimum to 16-bit grey, used when the image spans few
// values. With lo 100 and hi 300 the span is 200: sample 100 gives 0, 140 gives 40 x 65535 / 200 =
// 13107, and 300 gives 65535.
struct Grey16Map {
    int32_t minimum = 0;
    bool stretch = false;
    uint16_t table[2048] = {};
    Grey16Map(int32_t lo, int32_t hi) : minimum(lo) {
        const int32_t span = hi - lo;
        // A span of 2047 needs entries 0 to 2047, exactly the table's size. A span of 0 is
        // excluded because it would be the divisor below.
        stretch = span >= 1 && span <= 2047;
        if (stretch)
            for (int32_t d = 0; d <= span; ++d) table[d] = uint16_t(fitsfilter::MulDiv(d, 65535, span));
    }
};

// Converts a row in place. The map must come from a range that covers every sample of the row,
// since the table index is not checked here.
[[gnu::target_clones("avx2", "default")]] void grey16Row(int16_t* row, int32_t width, const Grey16Map& m) {
    auto* out = reinterpret_cast<uint16_t*>(row);
    if (m.stretch) {
        for (int32_t i = 0; i < width; ++i) out[i] = m.table[row[i] - m.minimum];
    } else {
        // Flipping the top bit moves signed order to unsigned order: -32768 becomes 0, 0 becomes
        // 32768 and 32767 becomes 65535.
        for (int32_t i = 0; i < width; ++i) out[i] = uint16_t(uint16_t(row[i]) ^ 0x8000u);
    }
}

[[gnu::target_clones("avx2", "default")]] void grey32Row(int32_t* row, int32_t width, double scale,
                                                         double offset) {
    auto* out = reinterpret_cast<uint32_t*>(row);
    for (int32_t i = 0; i < width; ++i) {
        double v = std::trunc(double(row[i]) * scale) + offset;
        // The clamp comes before the cast, because converting a double outside the integer's range
        // is undefined.
        v = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
        const uint32_t g = uint32_t(int32_t(v));
        // Repeats the grey in the three low bytes and leaves the top byte 0: 0x80 becomes
        // 0x00808080.
        out[i] = g | g << 8 | g << 16;
    }
}

// ---------------------------------------------------------------- the host

// The host's row sink: touches the row so that nothing is optimised away.
int32_t sinkRow(uintptr_t, BitmapDescriptor* bitmap, uint8_t* row, uint32_t, int32_t, int32_t,
                uintptr_t userData) {
    auto* sum = reinterpret_cast<uint64_t*>(userData);
    // The row is taken as packed, with no padding counted. The width must be at least 1 for the
    // last byte to exist.
    const size_t bytes = size_t(bitmap->bitsPerPixel / 8) * size_t(bitmap->width);
    *sum += row[0] + row[bytes - 1];
    return kStatusOk;
}

// What the save callbacks share. beginSave sizes row and hands out its address, so the object must
// outlive the module's save call; oursSave keeps it on its stack for that time.
struct SaveHost {
    const SaveSource* source;
    std::vector<uint8_t> row;
};

int32_t beginSave(BitmapDescriptor*, uintptr_t*, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t,
                  uintptr_t userData1, uintptr_t, uintptr_t*) {
    auto* host = reinterpret_cast<SaveHost*>(userData1);
    host->row.resize(host->source->rowBytes());
    *rowBuffer = host->row.data();
    return 1;
}

int32_t endSave(BitmapDescriptor*, uintptr_t*, uint32_t*, uint8_t**, uintptr_t*) { return 1; }

int32_t fetchRow(BitmapDescriptor*, uintptr_t, uint8_t* rowBuffer, int32_t rowIndex, int32_t, uint32_t,
                 uintptr_t userData1, uintptr_t, uintptr_t) {
    const auto* host = reinterpret_cast<SaveHost*>(userData1);
    const size_t bytes = host->source->rowBytes();
    // Host rows lie back to back, so row r starts at r x rowBytes.
    std::memcpy(rowBuffer, host->source->host.data() + bytes * size_t(rowIndex), bytes);
    return kStatusOk;
}

// Reads the whole data unit into one buffer of the given kind, then swaps it to native order if
// asked. The header is taken to fill exactly one block. A true result means every byte was read.
template <typename Buffer>
bool floorPageInto(const std::string& path, int bitpix, size_t samples, bool doSwap) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const size_t bytes = samples * size_t(bitpix / 8);
    Buffer page(bytes);
    // The null test comes first, so a failed allocation never reaches the read.
    bool ok = page.data != nullptr && lseek(fd, kBlock, SEEK_SET) == kBlock && readAll(fd, page.data, bytes);
    close(fd);
    if (ok && doSwap) {
        if (bitpix == 16)
            swap16(page.data, samples);
        else if (bitpix == 32)
            swap32(page.data, samples);
    }
    return ok;
}

}  // namespace

// Builds an n x n test image twice over: host holds the pixels as the host would supply them,
// encoded the complete file they should become.
SaveSource makeSaveSource(int bitpix, int32_t n) {
    SaveSource source{bitpix, n, n, {}, {}};
    const size_t rowBytes = source.rowBytes();
    const size_t dataBytes = rowBytes * size_t(n);
    source.host.resize(dataBytes);
    // Seeding with the depth gives the same pixels on every run and different ones for each depth.
    Lcg lcg{uint64_t(bitpix)};
    for (size_t i = 0; i < dataBytes; i += 4) {
        const uint32_t v = lcg.next();
        // The last step copies only what is left: with 9 data bytes it writes a single byte at
        // offset 8.
        std::memcpy(source.host.data() + i, &v, std::min<size_t>(4, dataBytes - i));
    }
    source.encoded = imageHeader(true, bitpix, n, n, false);
    // Grows the header to one block plus whole data blocks. The new bytes are zero, so whatever
    // the loop below does not overwrite is already the data fill.
    source.encoded.resize(size_t(kBlock) + roundUp(dataBytes, kBlock), 0);
    uint8_t* out = source.encoded.data() + kBlock;
    for (size_t i = 0; i < dataBytes; i += size_t(bitpix / 8)) {
        const uint8_t* p = source.host.data() + i;
        if (bitpix == 8) {
            out[i] = p[0];
        } else if (bitpix == 16) {
            // FITS 16-bit samples are signed, so the unsigned host value is shifted by 0x8000 and
            // wraps: host 0 is stored as 80 00 and host 65535 as 7F FF, high byte first.
            const uint16_t s = uint16_t((p[0] | p[1] << 8) + 0x8000u);
            out[i] = uint8_t(s >> 8);
            out[i + 1] = uint8_t(s);
        } else {
            // The weights add up to 100 and the sum is not divided, so it runs from 0 to 25500.
            // Bytes 10, 20, 30 give 110 + 1180 + 900 = 2190, stored as 00 00 08 8E; the fourth
            // byte is ignored.
            const uint32_t g = 11u * p[0] + 59u * p[1] + 30u * p[2];
            for (int b = 0; b < 4; ++b) out[i + size_t(b)] = uint8_t(g >> (24 - 8 * b));
        }
    }
    return source;
}

// ---------------------------------------------------------------- ours

bool oursLoad(const ModuleApi& module, const std::string& path, int bitpix, int32_t width, int32_t height) {
    BitmapDescriptor bitmap{width, height, bitpix, 0, 0};
    ReadOptions options{0, 0, 1};
    // sinkRow adds to this through the request's user data, so it has to stay alive until load
    // returns.
    uint64_t sum = 0;
    LoadRequest request{path.c_str(), &bitmap, sinkRow, reinterpret_cast<uintptr_t>(&sum), 0, &options};
    return module.load(&request) == kStatusOk;
}

bool oursSave(const ModuleApi& module, const SaveSource& source, const std::string& path) {
    BitmapDescriptor bitmap{source.width, source.height, source.bitpix, kOrientationFileOrder, 0};
    SaveHost host{&source, {}};
    // Zeroed first, so the fields not set below hold zero and not stack contents.
    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = source.bitpix;
    request.userData1 = reinterpret_cast<uintptr_t>(&host);
    request.beginSave = beginSave;
    request.endSave = endSave;
    request.fetchRows = fetchRow;
    return module.save(&request) == kStatusOk;
}

bool oursInfo(const ModuleApi& module, const std::string& path, bool kernel, int32_t pages) {
    // The handle comes either from the kernel layer or straight from the system, and must be
    // closed by the same side that opened it.
    const int32_t handle =
        kernel ? kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead) : open(path.c_str(), O_RDONLY);
    if (handle < 0) return false;
    InfoRecord info{};
    ReadOptions options{0, 0, 1};
    InfoRequest request{handle, &info, &options};
    // A pages value of 0 means the count is not checked.
    const bool ok = module.info(&request) == kStatusOk && (pages == 0 || info.totalPages == pages);
    if (kernel)
        kernelClose(handle);
    else
        close(handle);
    return ok;
}

// ---------------------------------------------------------------- CFITSIO

bool cfitsioLoad(const std::string& path, int bitpix, int32_t width, int32_t height) {
    fitsfile* f = nullptr;
    int status = 0;
    if (fits_open_file(&f, path.c_str(), READONLY, &status) != 0) return false;
    BitmapDescriptor bitmap{width, height, bitpix, 0, 0};
    uint64_t sum = 0;
    const auto user = reinterpret_cast<uintptr_t>(&sum);
    const size_t count = size_t(width) * size_t(height);
    int anynul = 0;
    if (bitpix == 8) {
        MallocBuffer row{size_t(width)};
        for (int32_t r = 0; r < height && status == 0; ++r) {
            // CFITSIO numbers pixels from 1 across the whole image: at width 100, row 2 starts at
            // 201. The null pointer turns off its check for undefined pixels.
            fits_read_img(f, TBYTE, LONGLONG(r) * width + 1, width, nullptr, row.data, &anynul, &status);
            sinkRow(0, &bitmap, row.data, 0, r, 1, user);
        }
    } else if (bitpix == 16) {
        MallocBuffer page(count * 2);
        auto* samples = reinterpret_cast<int16_t*>(page.data);
        // The whole image is read before any row is converted, because the conversion depends on
        // its lowest and highest sample.
        fits_read_img(f, TSHORT, 1, LONGLONG(count), nullptr, samples, &anynul, &status);
        if (status == 0) {
            int32_t lo = 0, hi = 0;
            range16(samples, count, lo, hi);
            const Grey16Map map(lo, hi);
            for (int32_t r = 0; r < height; ++r) {
                int16_t* row = samples + size_t(r) * size_t(width);
                grey16Row(row, width, map);
                sinkRow(0, &bitmap, reinterpret_cast<uint8_t*>(row), 0, r, 1, user);
            }
        }
    } else {
        MallocBuffer page(count * 4);
        auto* samples = reinterpret_cast<int32_t*>(page.data);
        fits_read_img(f, TINT, 1, LONGLONG(count), nullptr, samples, &anynul, &status);
        if (status == 0) {
            int32_t lo = 0, hi = 0;
            range32(samples, count, lo, hi);
            // 64 bits are needed here: the span of 32-bit samples can reach 4294967295.
            const int64_t span = int64_t{hi} - lo;
            // Maps lo to 0 and hi to 255. With lo -100 and hi 410 the span is 510, scale 0.5 and
            // offset 50: -100 gives -50 + 50 = 0, and 410 gives 205 + 50 = 255. A flat image gets
            // scale 0 and turns out black.
            const double scale = span == 0 ? 0.0 : double(float(255.0 / double(span)));
            const double offset = double(int64_t(double(-int64_t{lo}) * scale));
            for (int32_t r = 0; r < height; ++r) {
                int32_t* row = samples + size_t(r) * size_t(width);
                grey32Row(row, width, scale, offset);
                sinkRow(0, &bitmap, reinterpret_cast<uint8_t*>(row), 0, r, 1, user);
            }
        }
    }
    // Closing has a status of its own, so the result reports the read alone.
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
    return status == 0;
}

// The same file as the module writes: 16-bit samples given unsigned (CFITSIO
// stores them offset by -32768 with BZERO), 32-bit pixels reduced to the
// module's weighted sum first; one row at a time from the host's rows.
bool cfitsioSave(const SaveSource& source, const std::string& path) {
    fitsfile* f = nullptr;
    int status = 0;
    // The leading exclamation mark tells CFITSIO to replace an existing file.
    const std::string name = "!" + path;
    if (fits_create_file(&f, name.c_str(), &status) != 0) return false;
    long axes[2] = {source.width, source.height};
    const int type = source.bitpix == 8 ? BYTE_IMG : (source.bitpix == 16 ? USHORT_IMG : LONG_IMG);
    // The result needs no test here: the error stays in status, which keeps the loop below from
    // starting.
    fits_create_img(f, type, 2, axes, &status);
    const size_t bytes = source.rowBytes();
    std::vector<uint8_t> row(bytes);
    std::vector<int32_t> grey(size_t(source.width));
    for (int32_t r = 0; r < source.height && status == 0; ++r) {
        // Copies the host row first, as fetchRow does for the module, so both savers carry that
        // cost.
        std::memcpy(row.data(), source.host.data() + bytes * size_t(r), bytes);
        const LONGLONG first = LONGLONG(r) * source.width + 1;
        if (source.bitpix == 8) {
            fits_write_img(f, TBYTE, first, source.width, row.data(), &status);
        } else if (source.bitpix == 16) {
            fits_write_img(f, TUSHORT, first, source.width, row.data(), &status);
        } else {
            for (int32_t i = 0; i < source.width; ++i) {
                const uint8_t* p = row.data() + 4 * size_t(i);
                grey[size_t(i)] = 11 * p[0] + 59 * p[1] + 30 * p[2];
            }
            fits_write_img(f, TINT, first, source.width, grey.data(), &status);
        }
    }
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
    // Closing counts here, unlike in the load, because CFITSIO may still have buffered data to
    // write at that point.
    return status == 0 && closeStatus == 0;
}

bool cfitsioWalk(const std::string& path, int hdus) {
    fitsfile* f = nullptr;
    int status = 0;
    if (fits_open_file(&f, path.c_str(), READONLY, &status) != 0) return false;
    int type = 0;
    while (status == 0) fits_movrel_hdu(f, 1, &type, &status);
    // Running off the last unit is the expected way out of the loop; any other status means the
    // walk broke off early.
    const bool ended = status == END_OF_FILE;
    // Must be cleared, since CFITSIO calls do nothing when handed an error status. The count that
    // follows includes the primary unit, so hdus must too.
    status = 0;
    int count = 0;
    fits_get_num_hdus(f, &count, &status);
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
    return ended && count == hdus;
}

// ---------------------------------------------------------------- floors

bool floorRows(const std::string& path, size_t rowBytes, int32_t height) {
    // Reads the data one row at a time with no conversion, stopping at the first row that does not
    // arrive whole.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    MallocBuffer row(rowBytes);
    bool ok = lseek(fd, kBlock, SEEK_SET) == kBlock;
    for (int32_t r = 0; r < height && ok; ++r) ok = readAll(fd, row.data, rowBytes);
    close(fd);
    return ok;
}

// Picks the buffer type at run time; the work is the same in both, so a difference between them
// comes from the memory alone.
bool floorPage(const std::string& path, int bitpix, size_t samples, bool doSwap, PageBuffer buffer) {
    return buffer == PageBuffer::kHuge ? floorPageInto<HugeBuffer>(path, bitpix, samples, doSwap)
                                       : floorPageInto<MallocBuffer>(path, bitpix, samples, doSwap);
}

bool floorWrite(const SaveSource& source, const std::string& path, WritePattern pattern) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    if (pattern == WritePattern::kOneWrite) {
        ok = writeAll(fd, source.encoded.data(), source.encoded.size());
    } else {
        // Per row: the finished bytes written as they stand, or the module's
        // work without the module: each host row copied into one row
        // buffer, byte-swapped (a vectorised swap stands for the
        // conversion) and written. The header and the fill are one write
        // each.
        const size_t bytes = source.rowBytes();
        const uint8_t* p = source.encoded.data();
        std::vector<uint8_t> row(bytes);
        ok = writeAll(fd, p, size_t(kBlock));
        for (int32_t r = 0; r < source.height && ok; ++r) {
            if (pattern == WritePattern::kRowWrites) {
                ok = writeAll(fd, p + size_t(kBlock) + bytes * size_t(r), bytes);
                continue;
            }
            std::memcpy(row.data(), source.host.data() + bytes * size_t(r), bytes);
            if (source.bitpix == 16)
                swap16(row.data(), size_t(source.width));
            else if (source.bitpix == 32)
                swap32(row.data(), size_t(source.width));
            ok = writeAll(fd, row.data(), bytes);
        }
        // What remains after the last row is the zero fill. For 10000 data bytes and 2880-byte
        // blocks, that is 11520 - 10000 = 1520 bytes.
        const size_t at = size_t(kBlock) + bytes * size_t(source.height);
        ok = ok && writeAll(fd, p + at, source.encoded.size() - at);
    }
    // close stands first so that it runs even after a failed write, and its own failure also fails
    // the case.
    return close(fd) == 0 && ok;
}

// Visits every block start from the third block on and reads one card there, in one of three ways.
// The first letter X marks an extension header, and exactly one must be found.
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
            // The read moved the file by 80 bytes, so the next block is sought by absolute
            // position.
            lseek(fd, at + kBlock, SEEK_SET);
        }
    } else if (pattern == WalkPattern::kPread) {
        for (int64_t at = firstBlock; at < fileBytes; at += kBlock) {
            // pread takes the offset itself, which saves the seek and leaves one system call per
            // block.
            if (pread(fd, c, 80, at) != 80) break;
            found += c[0] == 'X';
        }
    } else {
        void* map = mmap(nullptr, size_t(fileBytes), PROT_READ, MAP_PRIVATE, fd, 0);
        // If the mapping fails, found stays 0 and the case returns false.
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
