/*
 * Gives a constant message as its Fault, whatever the arguments hold.
 */
#include "tools/tiles/Codecs.hpp"

namespace fitstool::tiles {

Fault decodeRice(std::span<const std::uint8_t>, int, int, std::span<std::int32_t>) noexcept {
    return "Rice decoding is not built yet";
}

}  // namespace fitstool::tiles
