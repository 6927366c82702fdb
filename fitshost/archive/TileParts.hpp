// What the tile table's reader (TileTable.cpp) and the tiles' decoding
// (TileDecoding.cpp) share: the heap descriptors of a checked table and the
// refusals' words. Private to the two.
#pragma once

#include "fitshost/archive/TiledImage.hpp"
#include "fitshost/base/Errors.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace fitshost::tileparts {

[[noreturn]] inline void refuse(const std::string& name, const std::string& why) {
    throw ToolError(kExitFile, name + ": the tile-compressed image cannot be read: " + why,
                    kHostStatusBadInput);
}

// The dither's length, and the number of its seeds (ZDITHER0 1 to 10000).
inline constexpr std::int32_t kDitherSeeds = 10000;

inline std::uint64_t readBe(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

struct Descriptor {
    std::int64_t count = 0;
    std::int64_t offset = 0;
};

inline Descriptor descriptorOf(const TiledImage& image, std::span<const std::uint8_t> file,
                               const TileColumn& column, std::uint64_t tile) {
    const std::uint8_t* at = file.data() + image.tableOffset + tile * image.rowBytes + column.offset;
    if (column.wide) {
        return {static_cast<std::int64_t>(readBe(at, 8)), static_cast<std::int64_t>(readBe(at + 8, 8))};
    }
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(readBe(at, 4))),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(readBe(at + 4, 4)))};
}

// The bytes a checked descriptor points at.
inline std::span<const std::uint8_t> arrayOf(const TiledImage& image, std::span<const std::uint8_t> file,
                                             const TileColumn& column, std::uint64_t tile) {
    if (!column.present) return {};
    const Descriptor d = descriptorOf(image, file, column, tile);
    return file.subspan(static_cast<std::size_t>(image.heapOffset + static_cast<std::uint64_t>(d.offset)),
                        static_cast<std::size_t>(static_cast<std::uint64_t>(d.count) * column.elementBytes));
}

inline std::string tileName(std::uint64_t tile, std::uint64_t count) {
    return "tile " + std::to_string(tile + 1) + " of " + std::to_string(count);
}

}  // namespace fitshost::tileparts
