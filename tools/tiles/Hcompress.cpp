/*
 * Answers every call with one fixed message and leaves the output unwritten.
 */
#include "tools/tiles/Codecs.hpp"

namespace fitstool::tiles {

Fault decodeHcompress(std::span<const std::uint8_t>, int, int, bool, std::span<std::int32_t>) noexcept {
    return "HCOMPRESS decoding is not built yet";
}

}  // namespace fitstool::tiles
