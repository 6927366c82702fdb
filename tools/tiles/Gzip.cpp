/*
 * Both functions answer with a fixed message as their Fault, leaving the spans they are given
 * unread and unwritten.
 */
#include "tools/tiles/Codecs.hpp"

namespace fitstool::tiles {

Fault inflateTile(std::span<const std::uint8_t>, std::span<std::uint8_t>) noexcept {
    return "gzip decoding is not built yet";
}

Fault inflateShuffledTile(std::span<const std::uint8_t>, int, std::span<std::uint8_t>,
                          std::span<std::uint8_t>) noexcept {
    return "gzip decoding is not built yet";
}

}  // namespace fitstool::tiles
