// fitsbench: loads, saves and header walks of the filter module through the
// real kernel, measured in one run on the same files against CFITSIO doing
// the same work in the same process and against the floors of that work.
//
// Discipline: the files are written into a fresh temporary folder first and
// read once (warm page cache); every case runs in a forked child, which makes
// one warm-up call and then the repetitions; the table shows medians. Saves
// go to a memory file system where there is one (/dev/shm), so that the
// disk's write-back does not blur what the write path itself costs.
//
// Peak memory is the largest rise of the child's resident size over one
// extra, untimed call, sampled by a second thread as fast as it can read
// /proc/self/smaps_rollup: the call's own memory, not what the process held
// before. (The system's high-water mark, VmHWM, is not used: it is only
// brought up to date at some unmaps and misses blocks that come and go
// between them.) Blocks that live for less than a sampling interval (a
// fraction of a millisecond) can be missed; the page buffers cannot.
//
// Usage: fitsbench [--quick] [--reps N] [--only WORD] [--module PATH] [--dir DIR] [--save-dir DIR]

#include <dlfcn.h>
#include <fcntl.h>
#include <fitsio.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/filter.h"
#include "host/kernel.h"

namespace {

constexpr int64_t kBlock = 2880;
constexpr size_t kHugePage = size_t{2} << 20;

// ---------------------------------------------------------------- options

struct Options {
    bool quick = false;
    int reps = 0;  // 0: the default for the case's size
    std::string only;
    std::string module = FITSFILTER_MODULE_PATH;
    std::string dir;
    std::string saveDir;
};

// ---------------------------------------------------------------- memory

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// An anonymous mapping aligned to 2 MiB and marked for transparent huge
// pages: what the best floor reads into.
struct HugeBuffer {
    explicit HugeBuffer(size_t bytes) : length(roundUp(bytes == 0 ? 1 : bytes, kHugePage)) {
        const size_t span = length + kHugePage;
        void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return;
        const auto base = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = roundUp(base, kHugePage);
        if (aligned > base) munmap(raw, aligned - base);
        const uintptr_t end = base + span;
        if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
        data = reinterpret_cast<uint8_t*>(aligned);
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
    explicit MallocBuffer(size_t bytes) : data(static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes))) {}
    ~MallocBuffer() { std::free(data); }
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;
    uint8_t* data;
};

// Resident bytes of this process. smaps_rollup walks the page tables, so it
// is exact when read (statm's counters are per-processor estimates that can
// lag by megabytes).
int64_t residentBytes(int rollup) {
    char text[4096];
    const ssize_t n = pread(rollup, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* at = std::strstr(text, "\nRss:");
    return at == nullptr ? -1 : std::strtoll(at + 5, nullptr, 10) * 1024;
}

// The largest rise of the resident size while fn runs once, in bytes.
int64_t peakRise(const std::function<bool()>& fn) {
    const int statm = open("/proc/self/smaps_rollup", O_RDONLY);
    if (statm < 0) return -1;
    const int64_t before = residentBytes(statm);
    std::atomic<bool> done{false};
    std::atomic<int64_t> peak{before};
    std::thread sampler([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const int64_t now = residentBytes(statm);
            if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
        }
    });
    fn();
    done = true;
    sampler.join();
    close(statm);
    return peak.load() - before;
}

// ---------------------------------------------------------------- byte loops

// The floors' byte swaps, vectorised and dispatched at run time.
[[gnu::target_clones("avx2", "default")]] void swap16(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint16_t v;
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
    int32_t a = INT16_MAX, b = INT16_MIN;
    for (size_t i = 0; i < n; ++i) {
        a = s[i] < a ? s[i] : a;
        b = s[i] > b ? s[i] : b;
    }
    lo = a;
    hi = b;
}

[[gnu::target_clones("avx2", "default")]] void range32(const int32_t* s, size_t n, int32_t& lo, int32_t& hi) {
    int32_t a = s[0], b = s[0];
    for (size_t i = 0; i < n; ++i) {
        a = s[i] < a ? s[i] : a;
        b = s[i] > b ? s[i] : b;
    }
    lo = a;
    hi = b;
}

int32_t mulDiv(int32_t a, int32_t b, int32_t c) {
    const int64_t p = int64_t{a} * b;
    const int64_t q = (p < 0) == (c < 0) ? (p + c / 2) / c : (p - c / 2) / c;
    return int32_t(q);
}

struct Grey16Map {
    int32_t minimum = 0;
    bool stretch = false;
    uint16_t table[2048] = {};
    Grey16Map(int32_t lo, int32_t hi) : minimum(lo) {
        const int32_t span = hi - lo;
        stretch = span >= 1 && span <= 2047;
        if (stretch)
            for (int32_t d = 0; d <= span; ++d) table[d] = uint16_t(mulDiv(d, 65535, span));
    }
};

[[gnu::target_clones("avx2", "default")]] void grey16Row(int16_t* row, int32_t width, const Grey16Map& m) {
    auto* out = reinterpret_cast<uint16_t*>(row);
    if (m.stretch) {
        for (int32_t i = 0; i < width; ++i) out[i] = m.table[row[i] - m.minimum];
    } else {
        for (int32_t i = 0; i < width; ++i) out[i] = uint16_t(uint16_t(row[i]) ^ 0x8000u);
    }
}

[[gnu::target_clones("avx2", "default")]] void grey32Row(int32_t* row, int32_t width, double scale, double offset) {
    auto* out = reinterpret_cast<uint32_t*>(row);
    for (int32_t i = 0; i < width; ++i) {
        double v = std::trunc(double(row[i]) * scale) + offset;
        v = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
        const uint32_t g = uint32_t(int32_t(v));
        out[i] = g | g << 8 | g << 16;
    }
}

// ---------------------------------------------------------------- files

bool readAll(int fd, uint8_t* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = read(fd, buffer + done, bytes - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* buffer, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = write(fd, buffer + done, bytes - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void card(std::string& header, const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    header += c;
}

std::string valueCard(const char* keyword, const std::string& value) {
    char c[81];
    std::snprintf(c, sizeof c, "%-8s= %20s", keyword, value.c_str());
    return c;
}

std::string endHeader(std::string header) {
    card(header, "END");
    header.resize(roundUp(header.size(), kBlock), ' ');
    return header;
}

std::string imageHeader(bool primary, int bitpix, int64_t width, int64_t height, bool extend) {
    std::string h;
    if (primary) card(h, valueCard("SIMPLE", "T"));
    else card(h, "XTENSION= 'IMAGE   '");
    card(h, valueCard("BITPIX", std::to_string(bitpix)));
    card(h, valueCard("NAXIS", "2"));
    card(h, valueCard("NAXIS1", std::to_string(width)));
    card(h, valueCard("NAXIS2", std::to_string(height)));
    if (extend) card(h, valueCard("EXTEND", "T"));
    if (!primary) {
        card(h, valueCard("PCOUNT", "0"));
        card(h, valueCard("GCOUNT", "1"));
    }
    return endHeader(h);
}

// Deterministic pseudo-random samples.
struct Lcg {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return uint32_t(state >> 33);
    }
};

// A single-image file: header, big-endian samples from sample(), zero fill.
bool writeImage(const std::string& path, int bitpix, int32_t width, int32_t height,
                const std::function<uint32_t(Lcg&)>& sample) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const std::string header = imageHeader(true, bitpix, width, height, false);
    bool ok = writeAll(fd, reinterpret_cast<const uint8_t*>(header.data()), header.size());
    const size_t bytesPerSample = size_t(bitpix / 8);
    std::vector<uint8_t> row(bytesPerSample * size_t(width));
    Lcg lcg{uint64_t(bitpix) * 7919u + uint64_t(width)};
    for (int32_t r = 0; r < height && ok; ++r) {
        for (int32_t i = 0; i < width; ++i) {
            const uint32_t v = sample(lcg);
            uint8_t* p = row.data() + bytesPerSample * size_t(i);
            for (size_t b = 0; b < bytesPerSample; ++b) p[b] = uint8_t(v >> (8 * (bytesPerSample - 1 - b)));
        }
        ok = writeAll(fd, row.data(), row.size());
    }
    const int64_t data = int64_t(row.size()) * height;
    const std::vector<uint8_t> fill(size_t((kBlock - data % kBlock) % kBlock), 0);
    ok = ok && writeAll(fd, fill.data(), fill.size());
    return close(fd) == 0 && ok;
}

// A tiny primary image that announces extensions.
std::string tinyPrimary() {
    std::string h = imageHeader(true, 8, 1, 1, true);
    h.append(size_t(kBlock), '\0');  // its one data byte, filled to a block
    return h;
}

// A primary image and count small IMAGE extensions (16-bit 16 x 16).
bool writeExtensions(const std::string& path, int count) {
    std::string bytes = tinyPrimary();
    const std::string header = imageHeader(false, 16, 16, 16, false);
    for (int i = 0; i < count; ++i) {
        bytes += header;
        bytes.append(size_t(kBlock), char(i & 0x7F));
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return close(fd) == 0 && ok;
}

// A primary image and one BINTABLE extension of dataBytes; the data unit is
// left as a hole (it reads as zeros), the headers are written.
bool writeTable(const std::string& path, int64_t dataBytes, int64_t& fileBytes) {
    std::string bytes = tinyPrimary();
    std::string h;
    card(h, "XTENSION= 'BINTABLE'");
    card(h, valueCard("BITPIX", "8"));
    card(h, valueCard("NAXIS", "2"));
    card(h, valueCard("NAXIS1", "1024"));
    card(h, valueCard("NAXIS2", std::to_string(dataBytes / 1024)));
    card(h, valueCard("PCOUNT", "0"));
    card(h, valueCard("GCOUNT", "1"));
    card(h, valueCard("TFIELDS", "1"));
    card(h, "TFORM1  = '1024B   '");
    bytes += endHeader(h);
    fileBytes = int64_t(bytes.size()) + int64_t(roundUp(size_t(dataBytes), kBlock));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ok = ok && ftruncate(fd, fileBytes) == 0;
    return close(fd) == 0 && ok;
}

// Reads a file once so that every case finds it in the page cache.
void warm(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<uint8_t> buffer(size_t{8} << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
}

// ---------------------------------------------------------------- module

struct ModuleApi {
    void* handle = nullptr;
    FltInfoFn info = nullptr;
    FltLoadFn load = nullptr;
    FltSaveFn save = nullptr;
};

ModuleApi g_module;  // loaded once in main, before any child is forked

// The host's row sink: touches the row so that nothing is optimised away.
int32_t sinkRow(uintptr_t, BitmapDescriptor* bitmap, uint8_t* row, uint32_t, int32_t, int32_t,
                uintptr_t userData) {
    auto* sum = reinterpret_cast<uint64_t*>(userData);
    const size_t bytes = size_t(bitmap->bitsPerPixel / 8) * size_t(bitmap->width);
    *sum += row[0] + row[bytes - 1];
    return kStatusOk;
}

bool oursLoad(const std::string& path, int bitpix, int32_t width, int32_t height) {
    BitmapDescriptor bitmap{width, height, bitpix, 0, 0};
    ReadOptions options{0, 0, 1};
    uint64_t sum = 0;
    LoadRequest request{path.c_str(), &bitmap, sinkRow, reinterpret_cast<uintptr_t>(&sum), 0, &options};
    return g_module.load(&request) == kStatusOk;
}

// Image data and the host's rows for the save cases, made before forking.
struct SaveSource {
    int bitpix = 8;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> host;     // rows as the host holds them
    std::vector<uint8_t> encoded;  // the file the module writes, in one buffer
    size_t rowBytes() const { return size_t(bitpix / 8) * size_t(width); }
};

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
    std::memcpy(rowBuffer, host->source->host.data() + bytes * size_t(rowIndex), bytes);
    return kStatusOk;
}

bool oursSave(const SaveSource& source, const std::string& path) {
    BitmapDescriptor bitmap{source.width, source.height, source.bitpix, kOrientationFileOrder, 0};
    SaveHost host{&source, {}};
    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = source.bitpix;
    request.userData1 = reinterpret_cast<uintptr_t>(&host);
    request.beginSave = beginSave;
    request.endSave = endSave;
    request.fetchRows = fetchRow;
    return g_module.save(&request) == kStatusOk;
}

// fltInfo on a handle that the host opened through the kernel (kernel: true)
// or with open() itself; pages is the page count the walk must report.
bool oursInfo(const std::string& path, bool kernel, int32_t pages) {
    const int32_t handle = kernel ? kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead)
                                  : open(path.c_str(), O_RDONLY);
    if (handle < 0) return false;
    InfoRecord info{};
    ReadOptions options{0, 0, 1};
    InfoRequest request{handle, &info, &options};
    const bool ok = g_module.info(&request) == kStatusOk && (pages == 0 || info.totalPages == pages);
    if (kernel) kernelClose(handle);
    else close(handle);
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
            fits_read_img(f, TBYTE, LONGLONG(r) * width + 1, width, nullptr, row.data, &anynul, &status);
            sinkRow(0, &bitmap, row.data, 0, r, 1, user);
        }
    } else if (bitpix == 16) {
        MallocBuffer page(count * 2);
        auto* samples = reinterpret_cast<int16_t*>(page.data);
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
            const int64_t span = int64_t{hi} - lo;
            const double scale = span == 0 ? 0.0 : double(float(255.0 / double(span)));
            const double offset = double(int64_t(double(-int64_t{lo}) * scale));
            for (int32_t r = 0; r < height; ++r) {
                int32_t* row = samples + size_t(r) * size_t(width);
                grey32Row(row, width, scale, offset);
                sinkRow(0, &bitmap, reinterpret_cast<uint8_t*>(row), 0, r, 1, user);
            }
        }
    }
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
    const std::string name = "!" + path;
    if (fits_create_file(&f, name.c_str(), &status) != 0) return false;
    long axes[2] = {source.width, source.height};
    const int type = source.bitpix == 8 ? BYTE_IMG : (source.bitpix == 16 ? USHORT_IMG : LONG_IMG);
    fits_create_img(f, type, 2, axes, &status);
    const size_t bytes = source.rowBytes();
    std::vector<uint8_t> row(bytes);
    std::vector<int32_t> grey(size_t(source.width));
    for (int32_t r = 0; r < source.height && status == 0; ++r) {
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
    return status == 0 && closeStatus == 0;
}

// Moves through every HDU; hdus is how many the file must have.
bool cfitsioWalk(const std::string& path, int hdus) {
    fitsfile* f = nullptr;
    int status = 0;
    if (fits_open_file(&f, path.c_str(), READONLY, &status) != 0) return false;
    int type = 0;
    while (status == 0) fits_movrel_hdu(f, 1, &type, &status);
    const bool ended = status == END_OF_FILE;
    status = 0;
    int count = 0;
    fits_get_num_hdus(f, &count, &status);
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
    return ended && count == hdus;
}

// ---------------------------------------------------------------- floors

// 8-bit: one read per row into a single row buffer.
bool floorRows(const std::string& path, size_t rowBytes, int32_t height) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    MallocBuffer row(rowBytes);
    bool ok = lseek(fd, kBlock, SEEK_SET) == kBlock;
    for (int32_t r = 0; r < height && ok; ++r) ok = readAll(fd, row.data, rowBytes);
    close(fd);
    return ok;
}

// 16/32-bit: one large read into one buffer, then the byte swap.
template <typename Buffer>
bool floorPage(const std::string& path, int bitpix, size_t samples, bool doSwap) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const size_t bytes = samples * size_t(bitpix / 8);
    Buffer page(bytes);
    bool ok = page.data != nullptr && lseek(fd, kBlock, SEEK_SET) == kBlock &&
              readAll(fd, page.data, bytes);
    close(fd);
    if (ok && doSwap) {
        if (bitpix == 16) swap16(page.data, samples);
        else if (bitpix == 32) swap32(page.data, samples);
    }
    return ok;
}

enum class WritePattern { kOneWrite, kRowWrites, kRowCopySwapWrites };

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
            if (source.bitpix == 16) swap16(row.data(), size_t(source.width));
            else if (source.bitpix == 32) swap32(row.data(), size_t(source.width));
            ok = writeAll(fd, row.data(), bytes);
        }
        const size_t at = size_t(kBlock) + bytes * size_t(source.height);
        ok = ok && writeAll(fd, p + at, source.encoded.size() - at);
    }
    return close(fd) == 0 && ok;
}

// The block walk's patterns over a file: every block after the primary
// image tested by its first card.
enum class WalkPattern { kReadAndSeek, kPread, kMmap };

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
            lseek(fd, at + kBlock, SEEK_SET);
        }
    } else if (pattern == WalkPattern::kPread) {
        for (int64_t at = firstBlock; at < fileBytes; at += kBlock) {
            if (pread(fd, c, 80, at) != 80) break;
            found += c[0] == 'X';
        }
    } else {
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

// ---------------------------------------------------------------- running

struct Sample {
    double seconds;
    int64_t peakKb;  // set on the first sample only
};

struct Result {
    bool ok = false;
    double median = 0;   // seconds
    double spread = 0;   // (max - min) / median
    int64_t peakKb = -1; // peak rise over one untimed call
    int reps = 0;
};

// Runs fn in a forked child: one warm-up call, then reps timed calls.
Result measure(const std::function<bool()>& fn, int reps) {
    Result result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<Sample> samples;
        bool ok = fn();
        for (int i = 0; i < reps && ok; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ok = fn();
            const auto t1 = std::chrono::steady_clock::now();
            samples.push_back({std::chrono::duration<double>(t1 - t0).count(), 0});
        }
        if (ok && !samples.empty()) {
            const int64_t rise = peakRise(fn);
            samples[0].peakKb = rise < 0 ? -1 : rise / 1024;
        }
        const int32_t count = ok ? int32_t(samples.size()) : -1;
        bool sent = write(fds[1], &count, sizeof count) == sizeof count;
        if (ok && sent) {
            const auto bytes = samples.size() * sizeof(Sample);
            sent = write(fds[1], samples.data(), bytes) == ssize_t(bytes);
        }
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    int32_t count = -1;
    std::vector<Sample> samples;
    if (read(fds[0], &count, sizeof count) == sizeof count && count > 0) {
        samples.resize(size_t(count));
        const auto bytes = samples.size() * sizeof(Sample);
        size_t got = 0;
        while (got < bytes) {
            const ssize_t n = read(fds[0], reinterpret_cast<char*>(samples.data()) + got, bytes - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got != bytes) samples.clear();
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (samples.empty() || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return result;
    std::vector<double> times;
    for (const Sample& s : samples) times.push_back(s.seconds);
    std::sort(times.begin(), times.end());
    result.ok = true;
    result.reps = int(times.size());
    result.median = times[times.size() / 2];
    result.spread = (times.back() - times.front()) / result.median;
    result.peakKb = samples[0].peakKb;
    return result;
}

struct Row {
    std::string group;
    std::string name;
    double bytes;  // bytes of work, for MB/s
    Result r;
};

std::vector<Row> g_rows;

const Result* find(const std::string& group, const std::string& name) {
    for (const Row& row : g_rows)
        if (row.group == group && row.name == name) return &row.r;
    return nullptr;
}

double ratio(const std::string& group, const std::string& a, const std::string& b) {
    const Result* x = find(group, a);
    const Result* y = find(group, b);
    if (x == nullptr || y == nullptr || !x->ok || !y->ok) return std::nan("");
    return x->median / y->median;
}

struct Runner {
    const Options& options;
    std::string group;
    double bytes = 0;
    int reps = 5;

    void run(const std::string& name, const std::function<bool()>& fn) {
        if (!options.only.empty() && (group + " " + name).find(options.only) == std::string::npos) return;
        std::fprintf(stderr, "  %-28s %-30s ", group.c_str(), name.c_str());
        std::fflush(stderr);
        const Result r = measure(fn, options.reps > 0 ? options.reps : reps);
        if (r.ok) std::fprintf(stderr, "%9.2f ms\n", r.median * 1e3);
        else std::fprintf(stderr, "FAILED\n");
        g_rows.push_back({group, name, bytes, r});
    }
};

void printTable() {
    std::printf("\n%-28s %-30s %10s %8s %9s %6s %10s\n", "case", "variant", "median ms", "spread", "MB/s",
                "reps", "peak MB");
    std::string last;
    for (const Row& row : g_rows) {
        if (row.group != last) {
            std::printf("\n");
            last = row.group;
        }
        if (!row.r.ok) {
            std::printf("%-28s %-30s %10s\n", row.group.c_str(), row.name.c_str(), "FAILED");
            continue;
        }
        const double mbs = row.bytes > 0 ? row.bytes / row.r.median / 1e6 : 0;
        std::printf("%-28s %-30s %10.3f %7.0f%% %9.0f %6d %10.1f\n", row.group.c_str(), row.name.c_str(),
                    row.r.median * 1e3, row.r.spread * 100, mbs, row.r.reps,
                    row.r.peakKb < 0 ? -1.0 : double(row.r.peakKb) / 1024.0);
    }
}

struct Goal {
    std::string what;
    double value;
    double limit;
    bool atMost;  // value <= limit, else value >= limit
};

std::vector<Goal> g_goals;

void goal(const std::string& what, double value, double limit, bool atMost = true) {
    if (!std::isnan(value)) g_goals.push_back({what, value, limit, atMost});
}

void printGoals() {
    std::printf("\n%-66s %8s %8s  %s\n", "ratio (one run)", "value", "goal", "");
    for (const Goal& g : g_goals) {
        const bool met = g.atMost ? g.value <= g.limit : g.value >= g.limit;
        std::printf("%-66s %8.3f %s%6.2f  %s\n", g.what.c_str(), g.value, g.atMost ? "<=" : ">=", g.limit,
                    met ? "met" : "MISSED");
    }
}

std::string sizeName(int32_t n) { return std::to_string(n) + "x" + std::to_string(n); }

}  // namespace

int main(int argc, char** argv) {
    // Fixed thresholds: glibc would otherwise raise them after the first
    // large free and keep later blocks in its heap, where a call's memory no
    // longer shows as a rise of the resident size.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") options.quick = true;
        else if (a == "--reps" && i + 1 < argc) options.reps = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc) options.only = argv[++i];
        else if (a == "--module" && i + 1 < argc) options.module = argv[++i];
        else if (a == "--dir" && i + 1 < argc) options.dir = argv[++i];
        else if (a == "--save-dir" && i + 1 < argc) options.saveDir = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--reps N] [--only WORD] [--module PATH] [--dir DIR] [--save-dir DIR]\n", argv[0]);
            return 2;
        }
    }

    g_module.handle = dlopen(options.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (g_module.handle == nullptr) {
        std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
        return 1;
    }
    g_module.info = reinterpret_cast<FltInfoFn>(dlsym(g_module.handle, "fltInfo"));
    g_module.load = reinterpret_cast<FltLoadFn>(dlsym(g_module.handle, "fltLoad"));
    g_module.save = reinterpret_cast<FltSaveFn>(dlsym(g_module.handle, "fltSave"));
    if (g_module.info == nullptr || g_module.load == nullptr || g_module.save == nullptr) {
        std::fprintf(stderr, "the module lacks an entry point\n");
        return 1;
    }

    std::string base = options.dir.empty() ? std::filesystem::temp_directory_path().string() : options.dir;
    std::string pattern = base + "/fitsbench_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
        return 1;
    }
    const std::string dir = pattern;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    } cleanup{dir};
    std::string saveDir = dir;
    if (!options.saveDir.empty() || std::filesystem::is_directory("/dev/shm")) {
        std::string savePattern = (options.saveDir.empty() ? std::string("/dev/shm") : options.saveDir) +
                                  "/fitsbench_XXXXXX";
        if (mkdtemp(savePattern.data()) != nullptr) saveDir = savePattern;
    }
    const Cleanup saveCleanup{saveDir == dir ? std::string() : saveDir};

    const int32_t big = options.quick ? 2048 : 8192;
    const int32_t small = 1024;
    const int64_t tableBytes = options.quick ? (int64_t{64} << 20) : (int64_t{1} << 30);
    const int bigReps = options.quick ? 3 : 7;
    const int smallReps = options.quick ? 5 : 31;

    // ---- files
    std::fprintf(stderr, "writing files into %s, saving into %s\n", dir.c_str(), saveDir.c_str());
    struct Image {
        int bitpix;
        bool smallRange;
        const char* label;
    } const images[] = {{8, false, "8-bit"}, {16, false, "16-bit range>=2048"},
                        {16, true, "16-bit range<=2047"}, {32, false, "32-bit"}};
    std::map<std::string, std::string> paths;
    for (const int32_t n : {big, small}) {
        for (const Image& im : images) {
            const std::string path = dir + "/" + std::to_string(im.bitpix) + (im.smallRange ? "s" : "") + "_" +
                                     std::to_string(n) + ".fits";
            std::function<uint32_t(Lcg&)> sample;
            if (im.bitpix == 8) sample = [](Lcg& g) { return g.next() & 0xFF; };
            else if (!im.smallRange && im.bitpix == 16) sample = [](Lcg& g) { return g.next() & 0xFFFF; };
            else if (im.smallRange) sample = [](Lcg& g) { return 100 + g.next() % 1501; };
            else sample = [](Lcg& g) { return uint32_t(int32_t(g.next() % 2000001) - 1000000); };
            if (!writeImage(path, im.bitpix, n, n, sample)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            warm(path);
            paths[std::string(im.label) + sizeName(n)] = path;
        }
    }
    const std::string extensions = dir + "/extensions.fits";
    const std::string table = dir + "/table.fits";
    int64_t tableFileBytes = 0;
    if (!writeExtensions(extensions, 1000) || !writeTable(table, tableBytes, tableFileBytes)) {
        std::fprintf(stderr, "cannot write the walk files\n");
        return 1;
    }
    warm(extensions);
    warm(table);

    // ---- loads
    for (const int32_t n : {big, small}) {
        const size_t samples = size_t(n) * size_t(n);
        for (const Image& im : images) {
            const std::string path = paths[std::string(im.label) + sizeName(n)];
            Runner run{options, "load " + std::string(im.label) + " " + sizeName(n),
                       double(samples) * (im.bitpix / 8), n == big ? bigReps : smallReps};
            const int bitpix = im.bitpix;
            run.run("ours fltLoad", [&] { return oursLoad(path, bitpix, n, n); });
            run.run("cfitsio read_img+convert", [&] { return cfitsioLoad(path, bitpix, n, n); });
            if (bitpix == 8) {
                run.run("floor one-row reads", [&] { return floorRows(path, size_t(n), n); });
                run.run("floor one read (malloc)", [&] { return floorPage<MallocBuffer>(path, 8, samples, false); });
                run.run("floor one read (huge)", [&] { return floorPage<HugeBuffer>(path, 8, samples, false); });
            } else if (!im.smallRange) {
                run.run("floor read (malloc)", [&] { return floorPage<MallocBuffer>(path, bitpix, samples, false); });
                run.run("floor read+swap (malloc)", [&] { return floorPage<MallocBuffer>(path, bitpix, samples, true); });
                run.run("floor read (huge)", [&] { return floorPage<HugeBuffer>(path, bitpix, samples, false); });
                run.run("floor read+swap (huge)", [&] { return floorPage<HugeBuffer>(path, bitpix, samples, true); });
            }
        }
    }

    // ---- saves
    for (const int32_t n : {big, small}) {
        for (const int bitpix : {8, 16, 32}) {
            SaveSource source{bitpix, n, n, {}, {}};
            const size_t rowBytes = source.rowBytes();
            const size_t dataBytes = rowBytes * size_t(n);
            source.host.resize(dataBytes);
            Lcg lcg{uint64_t(bitpix)};
            for (size_t i = 0; i < dataBytes; i += 4) {
                const uint32_t v = lcg.next();
                std::memcpy(source.host.data() + i, &v, std::min<size_t>(4, dataBytes - i));
            }
            const std::string header = imageHeader(true, bitpix, n, n, false);
            source.encoded.assign(header.begin(), header.end());
            source.encoded.resize(size_t(kBlock) + roundUp(dataBytes, kBlock), 0);
            uint8_t* out = source.encoded.data() + kBlock;
            for (size_t i = 0; i < dataBytes; i += size_t(bitpix / 8)) {
                const uint8_t* p = source.host.data() + i;
                if (bitpix == 8) {
                    out[i] = p[0];
                } else if (bitpix == 16) {
                    const uint16_t s = uint16_t((p[0] | p[1] << 8) + 0x8000u);
                    out[i] = uint8_t(s >> 8);
                    out[i + 1] = uint8_t(s);
                } else {
                    const uint32_t g = 11u * p[0] + 59u * p[1] + 30u * p[2];
                    for (int b = 0; b < 4; ++b) out[i + size_t(b)] = uint8_t(g >> (24 - 8 * b));
                }
            }
            const std::string path = saveDir + "/saved.fits";
            Runner run{options, "save " + std::to_string(bitpix) + "-bit " + sizeName(n), double(dataBytes),
                       n == big ? bigReps : smallReps};
            run.run("ours fltSave", [&] { return oursSave(source, path); });
            run.run("cfitsio write_img", [&] { return cfitsioSave(source, path); });
            run.run("floor one write", [&] { return floorWrite(source, path, WritePattern::kOneWrite); });
            run.run("floor one write per row", [&] { return floorWrite(source, path, WritePattern::kRowWrites); });
            run.run("floor copy+swap+write per row",
                    [&] { return floorWrite(source, path, WritePattern::kRowCopySwapWrites); });
            std::filesystem::remove(path);
        }
    }

    // ---- walks
    {
        Runner run{options, "walk 1000 IMAGE extensions", 0, smallReps};
        run.run("ours fltInfo (kernel handle)", [&] { return oursInfo(extensions, true, 1001); });
        run.run("ours fltInfo (host descriptor)", [&] { return oursInfo(extensions, false, 1001); });
        run.run("cfitsio movrel_hdu", [&] { return cfitsioWalk(extensions, 1001); });
    }
    {
        const std::string name = "walk " + std::to_string(tableBytes >> 20) + " MiB BINTABLE";
        Runner run{options, name, double(tableFileBytes), options.quick ? 5 : 7};
        run.run("ours fltInfo (kernel handle)", [&] { return oursInfo(table, true, 0); });
        run.run("ours fltInfo (host descriptor)", [&] { return oursInfo(table, false, 0); });
        run.run("naive read per card+seek", [&] { return floorWalk(table, tableFileBytes, WalkPattern::kReadAndSeek); });
        run.run("pread 80 bytes per block", [&] { return floorWalk(table, tableFileBytes, WalkPattern::kPread); });
        run.run("mmap, touch each block", [&] { return floorWalk(table, tableFileBytes, WalkPattern::kMmap); });
        run.run("cfitsio movrel_hdu", [&] { return cfitsioWalk(table, 2); });
    }

    printTable();

    // ---- goals
    const std::string b = sizeName(big);
    goal("load 8-bit " + b + " / floor one-row reads", ratio("load 8-bit " + b, "ours fltLoad", "floor one-row reads"), 1.2);
    goal("load 16-bit " + b + " / floor read+swap (huge)",
         ratio("load 16-bit range>=2048 " + b, "ours fltLoad", "floor read+swap (huge)"), 1.3);
    goal("load 32-bit " + b + " / floor read+swap (huge)",
         ratio("load 32-bit " + b, "ours fltLoad", "floor read+swap (huge)"), 1.4);
    goal("load 8-bit " + b + " cfitsio / ours", ratio("load 8-bit " + b, "cfitsio read_img+convert", "ours fltLoad"), 3.0, false);
    for (const char* label : {"16-bit range>=2048", "16-bit range<=2047", "32-bit"}) {
        const std::string g = "load " + std::string(label) + " " + b;
        goal(g + " cfitsio / ours", ratio(g, "cfitsio read_img+convert", "ours fltLoad"), 2.0, false);
    }
    for (const int bitpix : {8, 16, 32}) {
        const std::string g = "save " + std::to_string(bitpix) + "-bit " + b;
        goal(g + " / floor copy+swap+write per row", ratio(g, "ours fltSave", "floor copy+swap+write per row"), 1.15);
        goal(g + " / floor one write per row", ratio(g, "ours fltSave", "floor one write per row"), 1.15);
        goal(g + " / cfitsio", ratio(g, "ours fltSave", "cfitsio write_img"), 1.0);
    }
    const std::string t = "walk " + std::to_string(tableBytes >> 20) + " MiB BINTABLE";
    goal(t + " / naive", ratio(t, "ours fltInfo (kernel handle)", "naive read per card+seek"), 0.35);
    goal(t + " / pread per block", ratio(t, "ours fltInfo (kernel handle)", "pread 80 bytes per block"), 2.0);
    goal("walk 1000 IMAGE extensions / cfitsio",
         ratio("walk 1000 IMAGE extensions", "ours fltInfo (kernel handle)", "cfitsio movrel_hdu"), 2.0);
    for (const char* label : {"16-bit range>=2048", "32-bit"}) {
        const Result* r = find("load " + std::string(label) + " " + b, "ours fltLoad");
        if (r == nullptr || !r->ok || r->peakKb < 0) continue;
        const int bytes = std::strcmp(label, "32-bit") == 0 ? 4 : 2;
        const double page = double(big) * big * bytes / 1048576.0;
        const double row = double(big) * bytes / 1048576.0;
        goal("load " + std::string(label) + " " + b + " peak MB - page - row", double(r->peakKb) / 1024.0 - page - row, 8.0);
    }
    printGoals();
    return 0;
}
