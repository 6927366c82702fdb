// convbench's in-process PNG encoders (see Encoders.h).
#include "bench/convbench/Encoders.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/Stats.h"

namespace convbench {
namespace {

// libpng with its defaults (adaptive filters, zlib level 6), the writer the
// program had before its own: the size every level of ours is held to.
struct PngErrorState {
    char message[200];
};

// libpng requires that an error handler does not return; the jump lands at the setjmp in
// libpngEncode.
void pngFail(png_structp png, png_const_charp message) {
    auto* e = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(e->message, sizeof e->message, "%s", message);
    png_longjmp(png, 1);
}

// Adds up the bytes instead of storing them; the io pointer is the size variable given to
// png_set_write_fn.
void pngCount(png_structp png, png_bytep, png_size_t n) { *static_cast<size_t*>(png_get_io_ptr(png)) += n; }
// Must exist although it does nothing: given a null flush function, libpng falls back to one that
// treats the io pointer as a FILE.
void pngFlush(png_structp) {}

bool libpngEncode(const Picture& p, png_bytep* rows, size_t& size) {
    PngErrorState errors{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, pngFail, nullptr);
    png_infop info = png_create_info_struct(png);
    // A later libpng error resumes here. The jump runs no destructors, so this function holds no
    // C++ objects that own memory; the row table belongs to the caller.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &size, pngCount, pngFlush);
    png_set_IHDR(png, info, p.png.width, p.png.height, p.png.bits, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // PNG stores 16-bit samples high byte first, while the picture holds them low byte first. The
    // swap has to be requested after png_write_info and before the rows.
    if (p.png.bits == 16) png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The row table points into the picture without copying it and is built before the clock starts. A
// failed encode gives a default Encoded.
Encoded libpngDefault(const Picture& p) {
    std::vector<png_bytep> rows(p.png.height);
    for (uint32_t y = 0; y < p.png.height; ++y)
        rows[y] = const_cast<png_bytep>(p.png.data + y * p.png.stride);
    size_t size = 0;
    const auto t0 = bench::Clock::now();
    const bool ok = libpngEncode(p, rows.data(), size);
    const auto t1 = bench::Clock::now();
    return ok ? Encoded{bench::seconds(t0, t1), int64_t(size)} : Encoded{};
}

Encoded ours(const Picture& p, fitshost::PngLevel level, unsigned threads) {
    size_t size = 0;
    fitshost::PngOptions options;
    options.level = level;
    options.threads = threads;
    const auto t0 = bench::Clock::now();
    // The output is counted and dropped, as in the libpng run, so neither time includes writing a
    // file.
    fitshost::encodePng(p.png, options, [&](const uint8_t*, size_t n) { size += n; });
    const auto t1 = bench::Clock::now();
    return {bench::seconds(t0, t1), int64_t(size)};
}

}  // namespace

// The encoder in-process on the same picture: libpng's defaults, and each
// level of ours on one thread and on every core.
Encoded compareEncoders(const Picture& p, const char* name) {
    // Comes first because every row below is divided by its size: 1,050,000 bytes against
    // 1,000,000 prints 1.0500 and is marked as larger.
    const Encoded reference = libpngDefault(p);
    std::printf("\nPNG encoders in-process, %s picture %ux%u:\n", name, p.png.width, p.png.height);
    std::printf("  %-26s %12s %9s %9s\n", "encoder", "bytes", "vs libpng", "time s");
    std::printf("  %-26s %12lld %9s %9.3f\n", "libpng default", (long long)reference.bytes, "1.0000",
                reference.seconds);
    for (fitshost::PngLevel level : {fitshost::PngLevel::Fastest, fitshost::PngLevel::Fast,
                                     fitshost::PngLevel::Default, fitshost::PngLevel::Small}) {
        // On a machine with one hardware thread both values are 1, and the row appears twice.
        for (unsigned threads : {1u, bench::cores()}) {
            const Encoded e = ours(p, level, threads);
            const std::string label = std::string("ours ") + fitshost::pngLevelName(level) + ", " +
                                      std::to_string(threads) + (threads == 1 ? " thread" : " threads");
            std::printf("  %-26s %12lld %9.4f %9.3f%s\n", label.c_str(), (long long)e.bytes,
                        double(e.bytes) / double(reference.bytes), e.seconds,
                        e.bytes > reference.bytes ? "  (larger than libpng)" : "");
            std::fflush(stdout);
        }
    }
    return reference;
}

}  // namespace convbench
