// GZIP_1 and GZIP_2 tiles, and the GZIP_COMPRESSED_DATA column: one gzip
// stream per tile, inflated by libdeflate into exactly the tile's bytes
// (a stream with a zlib header instead goes through zlib, bounded alike).
#include "fitshost/archive/tiles/Codecs.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <memory>

namespace fitshost::tiles {
namespace {

struct Releaser {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Each thread keeps one decompressor: it is a few tens of kilobytes, and
// tiles are many.
libdeflate_decompressor* decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, Releaser> kept(libdeflate_alloc_decompressor());
    return kept.get();
}

Fault inflateZlib(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (in.size() > UINT_MAX || out.size() > UINT_MAX) return "gzip data is too large for a tile";
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return "gzip data cannot be inflated: out of memory";
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&z, Z_FINISH);
    Fault fault = nullptr;
    if (result == Z_STREAM_END) {
        if (z.avail_out != 0) fault = "gzip data holds less than the tile";
    } else if (result == Z_BUF_ERROR && z.avail_out == 0) {
        // The tile is full: one more byte tells whether the stream goes on.
        std::uint8_t extra = 0;
        z.next_out = &extra;
        z.avail_out = 1;
        result = inflate(&z, Z_FINISH);
        fault = result == Z_STREAM_END && z.avail_out == 1 ? nullptr
                : z.avail_out == 0                         ? "gzip data holds more than the tile"
                                                           : "gzip data ends early";
    } else if (result == Z_BUF_ERROR) {
        fault = "gzip data ends early";
    } else if (result == Z_MEM_ERROR) {
        fault = "gzip data cannot be inflated: out of memory";
    } else {
        fault = "gzip data is corrupt";
    }
    inflateEnd(&z);
    return fault;
}

}  // namespace

Fault inflateTile(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
    if (in.size() < 2) return "gzip data ends early";
    if (in[0] != 0x1f || in[1] != 0x8b) return inflateZlib(in, out);
    libdeflate_decompressor* d = decompressor();
    if (d == nullptr) return "gzip data cannot be inflated: out of memory";
    std::size_t produced = 0;
    switch (libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &produced)) {
        case LIBDEFLATE_SUCCESS:
            return produced == out.size() ? nullptr : "gzip data holds less than the tile";
        case LIBDEFLATE_INSUFFICIENT_SPACE: return "gzip data holds more than the tile";
        case LIBDEFLATE_SHORT_OUTPUT: return "gzip data holds less than the tile";
        default: break;
    }
    // libdeflate does not tell a stream cut short from one that is corrupt;
    // zlib, which reads as far as the bytes go, does.
    const Fault fault = inflateZlib(in, out);
    return fault != nullptr ? fault : "gzip data is corrupt";
}

Fault inflateShuffledTile(std::span<const std::uint8_t> in, int width, std::span<std::uint8_t> out,
                          std::span<std::uint8_t> scratch) noexcept {
    if (width < 1 || out.size() % static_cast<std::size_t>(width) != 0 || scratch.size() < out.size()) {
        return "GZIP_2 data does not fit whole values";
    }
    const std::span<std::uint8_t> shuffled = scratch.first(out.size());
    if (const Fault fault = inflateTile(in, shuffled)) return fault;
    const std::size_t count = out.size() / static_cast<std::size_t>(width);
    const auto w = static_cast<std::size_t>(width);
    for (std::size_t k = 0; k < w; ++k) {
        const std::uint8_t* plane = shuffled.data() + k * count;
        for (std::size_t i = 0; i < count; ++i) out[i * w + k] = plane[i];
    }
    return nullptr;
}

}  // namespace fitshost::tiles
