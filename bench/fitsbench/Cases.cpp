// fitsbench's cases through the module and through CFITSIO (see Cases.h).
#include "bench/fitsbench/Cases.h"

#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bench/common/Files.h"
#include "bench/common/FitsImage.h"
#include "bench/fitsbench/Samples.h"
#include "host/kernel.h"

namespace fitsbench {
namespace {

// ---------------------------------------------------------------- the host

// The host's row sink: touches the row so that nothing is optimised away.
int32_t sinkRow(uintptr_t, BitmapDescriptor* bitmap, uint8_t* row, uint32_t, int32_t, int32_t,
                uintptr_t userData) {
    // userData carries the address of the caller's running sum, so the variable must outlive the
    // load call.
    auto* sum = reinterpret_cast<uint64_t*>(userData);
    // For a 16-bit row of 8192 pixels this is 16384, and the last byte touched is at 16383. The
    // width must be at least 1, or the index would wrap.
    const size_t bytes = size_t(bitmap->bitsPerPixel / 8) * size_t(bitmap->width);
    *sum += row[0] + row[bytes - 1];
    return kStatusOk;
}

// State behind the save callbacks, reached through userData1. It owns the row buffer that is lent
// to the module, so it has to stay alive until the save call returns.
struct SaveHost {
    const SaveSource* source;
    std::vector<uint8_t> row;
};

// Hands the module a buffer for one row. The vector is not resized again during the save, so the
// pointer stays valid for all the fetchRow calls that follow.
int32_t beginSave(BitmapDescriptor*, uintptr_t*, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t,
                  uintptr_t userData1, uintptr_t, uintptr_t*) {
    auto* host = reinterpret_cast<SaveHost*>(userData1);
    host->row.resize(host->source->rowBytes());
    *rowBuffer = host->row.data();
    return 1;
}

// Has nothing to release, since the row buffer belongs to SaveHost.
int32_t endSave(BitmapDescriptor*, uintptr_t*, uint32_t*, uint8_t**, uintptr_t*) { return 1; }

// Copies the row at rowIndex from the prepared data. It keeps no position of its own, so rows may
// be asked for in any order.
int32_t fetchRow(BitmapDescriptor*, uintptr_t, uint8_t* rowBuffer, int32_t rowIndex, int32_t, uint32_t,
                 uintptr_t userData1, uintptr_t, uintptr_t) {
    const auto* host = reinterpret_cast<SaveHost*>(userData1);
    const size_t bytes = host->source->rowBytes();
    std::memcpy(rowBuffer, host->source->host.data() + bytes * size_t(rowIndex), bytes);
    return kStatusOk;
}

}  // namespace

// Builds the host rows and, independently of the module, the bytes of the finished file, which
// floorWrite later writes as they stand.
SaveSource makeSaveSource(int bitpix, int32_t n) {
    SaveSource source{bitpix, n, n, {}, {}};
    const size_t rowBytes = source.rowBytes();
    const size_t dataBytes = rowBytes * size_t(n);
    source.host.resize(dataBytes);
    // Seeded with the depth, so the same call gives the same data in each run.
    bench::Lcg lcg{uint64_t(bitpix)};
    for (size_t i = 0; i < dataBytes; i += 4) {
        const uint32_t v = lcg.next();
        // The last step copies just what is left when the size is not a multiple of 4, so the
        // write stays inside the buffer.
        std::memcpy(source.host.data() + i, &v, std::min<size_t>(4, dataBytes - i));
    }
    source.encoded = bench::imageHeader(true, bitpix, n, n, false);
    // Data starts at the second block and is filled with zeros up to a whole block. With FITS
    // blocks of 2880 bytes, 1048576 data bytes round up to 1051200, a fill of 2624 bytes.
    source.encoded.resize(size_t(bench::kBlock) + bench::roundUp(dataBytes, bench::kBlock), 0);
    uint8_t* out = source.encoded.data() + bench::kBlock;
    for (size_t i = 0; i < dataBytes; i += size_t(bitpix / 8)) {
        const uint8_t* p = source.host.data() + i;
        if (bitpix == 8) {
            out[i] = p[0];
        } else if (bitpix == 16) {
            // FITS stores 16-bit samples signed and big-endian, so unsigned values are shifted by
            // 32768, which flips the top bit. Host bytes 34 12 (hex) are 0x1234; adding 0x8000
            // gives 0x9234, written as 92 34 and read back as -28108, which is 4660 - 32768.
            const uint16_t s = uint16_t((p[0] | p[1] << 8) + 0x8000u);
            out[i] = uint8_t(s >> 8);
            out[i + 1] = uint8_t(s);
        } else {
            // The weights add up to 100 and the sum is not divided, so it ranges from 0 to 25500;
            // the fourth byte is ignored. Bytes 10, 20, 30 give 110 + 1180 + 900 = 2190, stored as
            // 00 00 08 8E.
            const uint32_t g = 11u * p[0] + 59u * p[1] + 30u * p[2];
            for (int b = 0; b < 4; ++b) out[i + size_t(b)] = uint8_t(g >> (24 - 8 * b));
        }
    }
    return source;
}

// ---------------------------------------------------------------- ours

bool oursLoad(const ModuleApi& module, const std::string& path, int bitpix, int32_t width, int32_t height) {
    // The bitmap, options, sum and request all live on this stack frame, which lasts for the whole
    // call.
    BitmapDescriptor bitmap{width, height, bitpix, 0, 0};
    ReadOptions options{0, 0, 1};
    uint64_t sum = 0;
    LoadRequest request{path.c_str(), &bitmap, sinkRow, reinterpret_cast<uintptr_t>(&sum), 0, &options};
    return module.load(&request) == kStatusOk;
}

// Lets the module pull the rows through the callbacks above and write the file itself.
bool oursSave(const ModuleApi& module, const SaveSource& source, const std::string& path) {
    BitmapDescriptor bitmap{source.width, source.height, source.bitpix, kOrientationFileOrder, 0};
    SaveHost host{&source, {}};
    // Value-initialised, so the fields not set below are zero.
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

// Opens the file, asks for its page count and closes it, so opening and closing are part of the
// measured work for both kinds of handle.
bool oursInfo(const ModuleApi& module, const std::string& path, bool kernel, int32_t pages) {
    const int32_t handle =
        kernel ? kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead) : open(path.c_str(), O_RDONLY);
    // Zero is a valid descriptor, so only negative values count as failure.
    if (handle < 0) return false;
    InfoRecord info{};
    ReadOptions options{0, 0, 1};
    InfoRequest request{handle, &info, &options};
    // The result is kept in a variable so that the handle is closed on failure too, by the
    // counterpart of the call that opened it.
    const bool ok = module.info(&request) == kStatusOk && (pages == 0 || info.totalPages == pages);
    if (kernel)
        kernelClose(handle);
    else
        close(handle);
    return ok;
}

// ---------------------------------------------------------------- CFITSIO

bool cfitsioLoad(const std::string& path, int bitpix, int32_t width, int32_t height) {
    // CFITSIO functions return at once when status is already positive, so an error carries
    // through the later calls and one test at the end is enough.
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
            // CFITSIO counts elements from 1, so with a width of 8192 row 1 starts at element
            // 8193. The product is formed in 64 bits, and the null pointer turns off the check for
            // undefined pixels.
            fits_read_img(f, TBYTE, LONGLONG(r) * width + 1, width, nullptr, row.data, &anynul, &status);
            sinkRow(0, &bitmap, row.data, 0, r, 1, user);
        }
    } else if (bitpix == 16) {
        MallocBuffer page(count * 2);
        auto* samples = reinterpret_cast<int16_t*>(page.data);
        fits_read_img(f, TSHORT, 1, LONGLONG(count), nullptr, samples, &anynul, &status);
        if (status == 0) {
            // The mapping depends on the range of the whole image, so all samples must be read
            // before the first row can be converted. Rows are then converted in place and passed
            // to the same sink as in oursLoad.
            const Grey16Map map(range16(samples, count));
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
            const Grey32Map map(range32(samples, count));
            for (int32_t r = 0; r < height; ++r) {
                int32_t* row = samples + size_t(r) * size_t(width);
                grey32Row(row, width, map);
                sinkRow(0, &bitmap, reinterpret_cast<uint8_t*>(row), 0, r, 1, user);
            }
        }
    }
    // The close gets a status of its own, so that it leaves the outcome of the reads untouched.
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
    // The leading exclamation mark tells CFITSIO to replace an existing file; without it the
    // second repetition would fail.
    const std::string name = "!" + path;
    if (fits_create_file(&f, name.c_str(), &status) != 0) return false;
    long axes[2] = {source.width, source.height};
    const int type = source.bitpix == 8 ? BYTE_IMG : (source.bitpix == 16 ? USHORT_IMG : LONG_IMG);
    fits_create_img(f, type, 2, axes, &status);
    const size_t bytes = source.rowBytes();
    std::vector<uint8_t> row(bytes);
    std::vector<int32_t> grey(size_t(source.width));
    for (int32_t r = 0; r < source.height && status == 0; ++r) {
        // Repeats the copy that fetchRow makes for the module, so both sides pay for taking the
        // row from the host.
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
    // CFITSIO may still flush buffers and write the fill while closing, so a failed close is a
    // failed save.
    return status == 0 && closeStatus == 0;
}

// Steps forward until CFITSIO reports the end of the file. Any other status that ends the loop
// counts as failure, even if the number of HDUs is right.
bool cfitsioWalk(const std::string& path, int hdus) {
    fitsfile* f = nullptr;
    int status = 0;
    if (fits_open_file(&f, path.c_str(), READONLY, &status) != 0) return false;
    int type = 0;
    while (status == 0) fits_movrel_hdu(f, 1, &type, &status);
    const bool ended = status == END_OF_FILE;
    // Must be cleared, because with END_OF_FILE still set the next call would return without
    // filling count.
    status = 0;
    int count = 0;
    fits_get_num_hdus(f, &count, &status);
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
    return ended && count == hdus;
}

}  // namespace fitsbench
