// The headers of a file's header-and-data units, as the walk over the
// units finds them (HeaderListing.hpp): each header read alone and its
// cards listed, a tile-compressed image's with the image's header beside
// its table's.
#include "fitshost/archive/HeaderListing.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace fitshost {

std::vector<ListedHeader> listHeaders(const FileReader& read, std::uint64_t fileSize) {
    return listHeaders(read, fitsUnits(read, fileSize));
}

std::vector<ListedHeader> listHeaders(const FileReader& read, const std::vector<FitsUnit>& units) {
    std::vector<ListedHeader> out;
    std::vector<std::uint8_t> bytes;
    for (const FitsUnit& unit : units) {
        bytes.resize(static_cast<std::size_t>(unit.dataOffset - unit.headerOffset));
        bytes.resize(read(unit.headerOffset, bytes.data(), bytes.size()));
        ListedHeader header;
        header.unit = unit;
        header.cards = headerCards(bytes);
        if (unit.kind == FitsUnit::Kind::TileCompressed) {
            if (std::optional<std::vector<ListedCard>> image = tileImageCards(header.cards)) {
                header.stored = std::move(header.cards);
                header.cards = std::move(*image);
            } else {
                header.note =
                    "the tile-compressed image's header cannot be made from its table's cards (ZBITPIX, "
                    "ZNAXIS or a ZNAXISn is missing or not a count, or a stray NAXISn is repeated): the "
                    "table's cards are shown";
            }
        }
        out.push_back(std::move(header));
    }
    return out;
}

std::vector<ListedHeader> listHeaders(std::span<const std::uint8_t> file) {
    return listHeaders(memoryReader(file), file.size());
}

}  // namespace fitshost
