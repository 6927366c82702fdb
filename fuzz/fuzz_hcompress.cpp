// Fuzz target for the HCOMPRESS_1 tile decoder on raw bytes. The input's
// first three bytes choose the tile: its columns less one, its rows less
// one (so up to 256 x 256), and in bit 0 of the third whether to smooth;
// the rest is the compressed stream. The decoder writes into a heap vector
// of exactly the tile's size, so that ASan sees a write past it.
//
// Invariants: a second decoding gives the same fault and the same values,
// and a stream whose scale is 0 or 1 (nothing for the smoothing to undo)
// decodes alike with smoothing and without.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fitshost/archive/tiles/Codecs.hpp"

namespace {

constexpr std::size_t kOptionBytes = 3;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

bool sameFault(fitshost::tiles::Fault a, fitshost::tiles::Fault b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// The stream's scale, when its header holds one.
bool lossless(std::span<const std::uint8_t> stream) {
    if (stream.size() < 14) return false;
    const std::uint32_t scale = std::uint32_t{stream[10]} << 24 | std::uint32_t{stream[11]} << 16 |
                                std::uint32_t{stream[12]} << 8 | std::uint32_t{stream[13]};
    return static_cast<std::int32_t>(scale) <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kOptionBytes) return 0;
    const int columns = data[0] + 1;
    const int rows = data[1] + 1;
    const bool smooth = (data[2] & 1) != 0;
    const std::span<const std::uint8_t> stream(data + kOptionBytes, size - kOptionBytes);
    const std::size_t count = std::size_t(columns) * std::size_t(rows);

    std::vector<std::int32_t> first(count);
    const fitshost::tiles::Fault fault =
        fitshost::tiles::decodeHcompress(stream, columns, rows, smooth, first);
    require(fault == nullptr || fault[0] != '\0', "a fault has a text");

    std::vector<std::int32_t> second(count);
    const fitshost::tiles::Fault again =
        fitshost::tiles::decodeHcompress(stream, columns, rows, smooth, second);
    require(sameFault(fault, again), "the same bytes give the same fault");
    require(fault != nullptr || first == second, "the same bytes give the same values");

    if (lossless(stream)) {
        std::vector<std::int32_t> other(count);
        const fitshost::tiles::Fault otherFault =
            fitshost::tiles::decodeHcompress(stream, columns, rows, !smooth, other);
        require(sameFault(fault, otherFault), "smoothing does not change a lossless stream's fault");
        require(fault != nullptr || first == other, "smoothing does not change a lossless stream's values");
    }
    return 0;
}
