// Fuzz target for what the host program reads of an input before the filter
// does: the expansion of whole-file compression (gzip, bzip2, xz) and the
// layout of the header-and-data units that decides which images become
// pages of their own, and the reading and decoding of tile-compressed
// images.
//
// Expansion either ends, or is refused with a ToolError naming the input;
// what it produces, like the input itself, is laid out in units that start
// at block boundaries in file order, each made a file of its own that the
// layout reads back as the same image, and a tiled image's header made
// from its table's cards describes the image those cards give. A tile
// table is either refused with a ToolError naming the input, or decoded
// into exactly its image's bytes (AddressSanitizer sees every read and
// write of the decoders).
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fitshost/archive/Decompress.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/archive/HeaderCards.hpp"
#include "fitshost/archive/TiledImage.hpp"

namespace {

using fitshost::FitsUnit;

constexpr std::uint64_t kBlock = 2880;
// Expanded bytes looked at; far below libFuzzer's memory limit.
constexpr std::size_t kExpandLimit = std::size_t{1} << 20;
// Decoded images looked at, and their tiles' working memory.
constexpr std::uint64_t kImageLimit = std::uint64_t{16} << 20;

struct Enough {};

void requireNamed(const fitshost::ToolError& e) {
    fuzzcheck::require(std::string(e.what()).rfind("fuzz: ", 0) == 0, "a refusal names its input");
    fuzzcheck::require(e.exitCode() == fitshost::kExitFile, "a refusal of an archive is a file error");
}

// Reads and decodes the tile table of unit `u`, as the host does, on one
// thread; images too large to look at are only described.
void checkTiles(std::span<const std::uint8_t> file, const FitsUnit& u) {
    std::uint64_t end = 0;
    const auto header = fitshost::readHeaderCards(fitshost::memoryReader(file), file.size(), u.headerOffset, end);
    fuzzcheck::require(header.has_value(), "a listed unit's header has an END card");
    try {
        const fitshost::TiledImage image = fitshost::readTiledImage(*header, u, file.size(), "fuzz");
        fuzzcheck::require(image.tilePixels >= 1 && image.tilePixels <= image.pixels &&
                               image.imageBytes / image.pixels == static_cast<std::uint64_t>(std::abs(image.bitpix) / 8),
                           "a table's tiles are no larger than its image, whose bytes its depth gives");
        fitshost::checkDescriptors(image, file, "fuzz");
        if (image.imageBytes > kImageLimit || fitshost::tileScratchBytes(image) > kImageLimit) return;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(image.imageBytes));
        fitshost::decodeTiles(image, file, data, 1, "fuzz");
    } catch (const fitshost::ToolError& e) {
        requireNamed(e);
    }
}

void checkLayout(std::span<const std::uint8_t> file) {
    const std::vector<FitsUnit> units = fitshost::fitsUnits(file);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const FitsUnit& u = units[i];
        fuzzcheck::require(u.index == static_cast<int>(i), "units are numbered in file order");
        fuzzcheck::require((u.kind == FitsUnit::Kind::Primary) == (i == 0),
                           "only the first unit is the primary");
        fuzzcheck::require(u.headerOffset == next, "a unit starts where the one before it ends");
        fuzzcheck::require(u.headerOffset < file.size(), "a unit starts inside the file");
        fuzzcheck::require(u.dataOffset > u.headerOffset && u.dataOffset % kBlock == 0,
                           "a header ends at a block boundary after it starts");
        fuzzcheck::require(u.hasImage() || u.imageBytes == 0, "a unit without axes has no image bytes");
        next = u.dataOffset + (u.dataSize + kBlock - 1) / kBlock * kBlock;

        std::vector<std::uint8_t> own;
        fitshost::writeUnitAsPrimary(file, u, true, [&](const std::uint8_t* data, std::size_t size) {
            own.insert(own.end(), data, data + size);
        });
        fuzzcheck::require(own.size() <= u.dataOffset - u.headerOffset + (file.size() - u.headerOffset),
                           "a unit made a file of its own holds no more than the unit");
        const std::vector<FitsUnit> again = fitshost::fitsUnits(own);
        fuzzcheck::require(!again.empty(),
                           "a unit made a file of its own starts with SIMPLE = T and ends its header");
        if (u.kind != FitsUnit::Kind::TileCompressed) {
            fuzzcheck::require(again[0].naxis == u.naxis && again[0].bitpix == u.bitpix &&
                                   again[0].imageBytes == u.imageBytes,
                               "a unit made a file of its own describes the same image");
            continue;
        }
        std::vector<std::uint8_t> header;
        fitshost::writeTileImageHeader(file, u, [&](const std::uint8_t* data, std::size_t size) {
            header.insert(header.end(), data, data + size);
        });
        fuzzcheck::require(
            header.size() % kBlock == 0 && header.size() <= u.dataOffset - u.headerOffset + kBlock,
            "a tiled image's header is whole blocks, no longer than the table's and one more");
        const std::vector<FitsUnit> image = fitshost::fitsUnits(header);
        fuzzcheck::require(image.size() == 1 && image[0].naxis == u.naxis && image[0].bitpix == u.bitpix &&
                               image[0].imageBytes == u.imageBytes && image[0].dataOffset == header.size(),
                           "a tiled image's header describes the image its table's cards give");
        checkTiles(file, u);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    checkLayout(input);

    const fitshost::Compression compression = fitshost::compressionOf(input);
    if (compression == fitshost::Compression::None) return 0;
    std::vector<std::uint8_t> expanded;
    try {
        fitshost::decompress(
            compression, input, "fuzz",
            [&](const std::uint8_t* bytes, std::size_t n) {
                if (expanded.size() + n > kExpandLimit) throw Enough{};
                expanded.insert(expanded.end(), bytes, bytes + n);
            },
            std::uint64_t{64} << 20);
    } catch (const Enough&) {
    } catch (const fitshost::ToolError& e) {
        requireNamed(e);
    }
    checkLayout(expanded);
    return 0;
}
