// Fuzz target for the GZIP_1 and GZIP_2 tile decoders: the first bytes of
// the input choose the tile (its size in bytes and, for GZIP_2, the width
// of a value), the rest is the tile's compressed bytes. A tile either
// decodes into exactly its size or is refused with a fault; AddressSanitizer
// sees every byte the decoders read or write.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fitshost/archive/tiles/Codecs.hpp"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// The tile's bytes: at most 1 MiB, far below libFuzzer's memory limit.
constexpr std::size_t kMaxTile = std::size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int width = 1 << (data[0] & 3);  // 1, 2, 4 or 8 bytes a value
    const std::size_t values = (std::size_t{data[1]} << 16 | std::size_t{data[2]} << 8 | data[3]) %
                               (kMaxTile / static_cast<std::size_t>(width) + 1);
    const std::span<const std::uint8_t> compressed(data + 4, size - 4);
    // Heap buffers of exactly the tile's size, so that an overrun is seen.
    std::vector<std::uint8_t> out(values * static_cast<std::size_t>(width));
    std::vector<std::uint8_t> scratch(out.size());
    std::vector<std::uint8_t> unshuffled(out.size());
    const fitshost::tiles::Fault plain = fitshost::tiles::inflateTile(compressed, out);
    const fitshost::tiles::Fault shuffled =
        fitshost::tiles::inflateShuffledTile(compressed, width, unshuffled, scratch);
    require((plain == nullptr) == (shuffled == nullptr),
            "a GZIP_2 tile decodes exactly when the same bytes decode as GZIP_1");
    return 0;
}
