/*
 * Turns a tile-compressed table unit into a plain image at the end of a snapshot. The cards yield
 * a TiledImage description, which sizes the output and the memory charge, and decodeTiles then
 * fills the reserved space in parallel.
 */
#include "fitshost/archive/TileImage.hpp"

#include "Common/io/Card.h"
#include "fitshost/base/Errors.hpp"
#include "fitshost/archive/TiledImage.hpp"
#include "fitshost/base/WorkerPool.hpp"

#include <algorithm>
#include <optional>

namespace fitshost {

void writeTileImage(std::span<const std::uint8_t> file, std::uint64_t fileSize, const FitsUnit& unit,
                    bool headerOnly, Snapshot& own) {
    const std::string& name = own.name();
    std::uint64_t end = 0;
    // Bounded by the bytes at hand, which may be the header alone; readTiledImage gets the whole
    // file's size instead.
    const std::optional<HeaderCards> header =
        readHeaderCards(memoryReader(file), file.size(), unit.headerOffset, end);
    if (!header) {
        throw ToolError(kExitFile, name + ": the tile-compressed image's header has no END card",
                        kHostStatusBadInput);
    }
    const TiledImage image = readTiledImage(*header, unit, fileSize, name);
    // These bytes are already in own if a later check throws.
    writeTileImageHeader(file, unit,
                         [&](const std::uint8_t* data, std::size_t size) { own.append(data, size); });
    if (headerOnly) return;

    constexpr std::uint64_t kBlock = fitsfilter::kBlockSize;
    // Rounds up to whole blocks: with 2880-byte blocks, 5000 becomes 5760 and 5760 stays.
    const std::uint64_t padded =
        image.imageBytes / kBlock * kBlock + (image.imageBytes % kBlock != 0 ? kBlock : 0);
    if (own.size() + padded > kMaxInputBytes) {
        throw ToolError(kExitFile,
                        name + ": the tile-compressed image is " + formatSize(image.imageBytes) + " (" +
                            std::to_string(image.imageBytes) +
                            " bytes), over the 2 GiB limit of the format's file offsets",
                        kHostStatusNoMemory);
    }
    own.reserve(static_cast<std::size_t>(padded));
    const unsigned threads = static_cast<unsigned>(std::min<std::uint64_t>(coreCount(), image.tileCount));
    const std::uint64_t scratch = tileScratchBytes(image);
    // A product that would overflow is requested as UINT64_MAX, since a wrapped one could pass as
    // small. The reservation stays in scope until decoding ends.
    const MemoryBudget::Reservation working =
        own.budget().reserve(scratch > UINT64_MAX / threads ? UINT64_MAX : scratch * threads, name);
    // The sizes first: an image too large to hold is that, whatever its
    // tiles hold.
    checkDescriptors(image, file, name);
    own.appendInPlace(static_cast<std::size_t>(padded), [&](std::span<std::uint8_t> data) {
        // decodeTiles throws unless its span is exactly imageBytes long, so the padding is cut
        // off.
        decodeTiles(image, file, data.first(static_cast<std::size_t>(image.imageBytes)), threads, name);
    });
}

}  // namespace fitshost
