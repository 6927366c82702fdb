/*
 * Returns the same message for any input; neither span is touched.
 */
#include "tools/tiles/Codecs.hpp"

namespace fitstool::tiles {

Fault decodePlio(std::span<const std::uint8_t>, std::span<std::int32_t>) noexcept {
    return "PLIO decoding is not built yet";
}

}  // namespace fitstool::tiles
