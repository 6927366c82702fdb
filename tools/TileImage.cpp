#include "tools/TileImage.hpp"

#include "tools/Errors.hpp"

#include <fitsio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace fitstool {
namespace {

constexpr std::size_t kBlock = 2880;

// Pixels read from CFITSIO at a time, rounded to whole rows of tiles.
constexpr std::uint64_t kChunkPixels = std::uint64_t{1} << 20;

constexpr int kMaxAxes = 999;

struct FitsCloser {
    void operator()(fitsfile* f) const {
        int status = 0;
        fits_close_file(f, &status);
    }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

class Failure {
public:
    explicit Failure(const std::string& name) : name_(name) {}

    // Throws when `status` reports a failure.
    void check(int status, const char* doing) const {
        if (status == 0) return;
        char text[FLEN_STATUS] = {};
        fits_get_errstatus(status, text);
        throw ToolError(kExitFile,
                        name_ + ": the tile-compressed image cannot be " + doing + ": " + text +
                            " (CFITSIO status " + std::to_string(status) + ")",
                        kHostStatusBadInput);
    }

private:
    const std::string& name_;
};

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

void pad(const ByteSink& sink, std::uint64_t written, char fill) {
    const std::size_t rest = static_cast<std::size_t>((kBlock - written % kBlock) % kBlock);
    if (rest == 0) return;
    const std::vector<std::uint8_t> padding(rest, static_cast<std::uint8_t>(fill));
    sink(padding.data(), padding.size());
}

template <typename T>
void storeBigEndian(std::vector<std::uint8_t>& out, const std::vector<T>& values, std::size_t count) {
    out.resize(count * sizeof(T));
    for (std::size_t i = 0; i < count; ++i) {
        auto v = static_cast<std::make_unsigned_t<T>>(values[i]);
        for (std::size_t k = 0; k < sizeof(T); ++k) {
            out[i * sizeof(T) + k] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - k)));
        }
    }
}

template <typename T>
void writePixels(fitsfile* in, int datatype, const FitsUnit& unit, const Failure& failure,
                 const std::string& name, MemoryBudget& budget, const ByteSink& sink) {
    int status = 0;
    // Stored values, not physical ones: the header keeps BSCALE and BZERO.
    fits_set_bscale(in, 1.0, 0.0, &status);
    failure.check(status, "read");

    int bitpix = 0;
    int naxis = 0;
    LONGLONG axes[kMaxAxes] = {};
    fits_get_img_paramll(in, kMaxAxes, &bitpix, &naxis, axes, &status);
    failure.check(status, "read");
    std::uint64_t total = naxis > 0 ? 1 : 0;
    for (int i = 0; i < std::min(naxis, kMaxAxes); ++i) {
        if (axes[i] < 0 || __builtin_mul_overflow(total, static_cast<std::uint64_t>(axes[i]), &total)) {
            failure.check(BAD_NAXES, "read");
        }
    }
    if (total > UINT64_MAX / sizeof(T) || total * sizeof(T) != unit.imageBytes) {
        throw ToolError(kExitFile,
                        name +
                            ": the tile-compressed image cannot be read: CFITSIO reads other axes than its "
                            "ZNAXISn cards give",
                        kHostStatusBadInput);
    }
    // The tile's shape: ZTILE1 defaults to the row, every other axis to 1.
    auto tileAxis = [&](const char* key, long fallback) {
        long value = fallback;
        int keyStatus = 0;
        if (fits_read_key_lng(in, key, &value, nullptr, &keyStatus) != 0 || value < 1) value = fallback;
        return static_cast<std::uint64_t>(value);
    };
    const std::uint64_t rowPixels = static_cast<std::uint64_t>(std::max<LONGLONG>(1, axes[0]));
    const std::uint64_t tileColumns = tileAxis("ZTILE1", static_cast<long>(rowPixels));
    const std::uint64_t tileRows = tileAxis("ZTILE2", 1);
    // Whole rows of tiles at a time, so that no tile is decompressed twice.
    std::uint64_t tileRowPixels = 0;
    std::uint64_t tilePixels = 0;
    if (__builtin_mul_overflow(rowPixels, tileRows, &tileRowPixels) ||
        __builtin_mul_overflow(tileColumns, tileRows, &tilePixels)) {
        failure.check(BAD_NAXES, "read");
    }
    const std::uint64_t chunk = std::max<std::uint64_t>(1, kChunkPixels / tileRowPixels) * tileRowPixels;
    // CFITSIO expands a tile into integers of up to 8 bytes; the chunk is
    // held as values and as big-endian bytes.
    const MemoryBudget::Reservation charge =
        budget.reserve(saturatingSum(saturatingProduct(tilePixels, 8),
                                     saturatingProduct(std::min(chunk, total), 2 * sizeof(T))),
                       name);

    std::vector<T> values;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t first = 0; first < total; first += chunk) {
        const auto count = static_cast<std::size_t>(std::min(chunk, total - first));
        values.resize(count);
        int anyNull = 0;
        fits_read_img(in, datatype, static_cast<LONGLONG>(first + 1), static_cast<LONGLONG>(count), nullptr,
                      values.data(), &anyNull, &status);
        failure.check(status, "decompressed");
        storeBigEndian(bytes, values, count);
        sink(bytes.data(), bytes.size());
    }
    pad(sink, total * sizeof(T), '\0');
}

}  // namespace

// CFITSIO 4.2 keeps the buffer of a tile that fails to decompress: a leak of
// the library's, one block per failed page, which LeakSanitizer would turn
// into a failed exit of the sanitized program.
#if defined(__SANITIZE_ADDRESS__)
#define FITSTOOL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FITSTOOL_LEAK_CHECKED 1
#endif
#endif
#ifdef FITSTOOL_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions() { return "leak:imcomp_decompress_tile\n"; }
#endif

void writeTileImage(std::span<const std::uint8_t> file, const FitsUnit& unit, bool headerOnly,
                    const std::string& name, MemoryBudget& budget, const ByteSink& sink) {
    writeTileImageHeader(file, unit, sink);
    if (headerOnly) return;
    const Failure failure(name);
    // CFITSIO registers its drivers on first use without a lock; a batch
    // may open several files at once, so the first use happens once, here.
    static const int initStatus = fits_init_cfitsio();
    failure.check(initStatus, "read");
    int status = 0;
    fitsfile* opened = nullptr;
    // Read-only: CFITSIO reads the caller's bytes in place and never writes.
    void* buffer = const_cast<std::uint8_t*>(file.data());
    std::size_t size = file.size();
    fits_open_memfile(&opened, "input", READONLY, &buffer, &size, 0, nullptr, &status);
    FitsFile in(opened);
    failure.check(status, "read");
    int type = 0;
    fits_movabs_hdu(in.get(), unit.index + 1, &type, &status);
    failure.check(status, "read");

    // The header written above and the pixels below must describe the same
    // image: CFITSIO has to read the unit as the tiled image its cards say.
    const int compressed = fits_is_compressed_image(in.get(), &status);
    failure.check(status, "read");
    int bitpix = 0;
    if (compressed != 0) fits_get_img_type(in.get(), &bitpix, &status);
    failure.check(status, "read");
    if (compressed == 0 || bitpix != unit.bitpix) {
        throw ToolError(
            kExitFile,
            name +
                ": the tile-compressed image cannot be read: CFITSIO does not read the table as an "
                "image of ZBITPIX = " +
                std::to_string(unit.bitpix),
            kHostStatusBadInput);
    }
    switch (bitpix) {
        case 8: return writePixels<std::uint8_t>(in.get(), TBYTE, unit, failure, name, budget, sink);
        case 16: return writePixels<std::int16_t>(in.get(), TSHORT, unit, failure, name, budget, sink);
        case 32: return writePixels<std::int32_t>(in.get(), TINT, unit, failure, name, budget, sink);
        default: return;
    }
}

}  // namespace fitstool
