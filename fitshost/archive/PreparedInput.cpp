#include "fitshost/archive/PreparedInput.hpp"

#include "Common/io/Card.h"

#include "fitshost/archive/Decompress.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/archive/TileImage.hpp"
#include "fitshost/input/HeldFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fitshost {
namespace {

constexpr std::uint64_t kBlock = fitsfilter::kBlockSize;

// Expands `compressed` into a new sealed snapshot under the same budget.
Snapshot expand(const Snapshot& compressed, Compression compression) {
    Snapshot expanded(compressed.name(), compressed.budget());
    std::uint64_t produced = 0;
    try {
        decompress(
            compression, compressed.bytes(), compressed.name(),
            [&](const std::uint8_t* data, std::size_t size) {
                expanded.append(data, size);
                produced += size;
            },
            compressed.budget().limit());
    } catch (const BudgetContention&) {
        // A batch tries the job again once the others have given memory back.
        throw;
    } catch (const ToolError& e) {
        // The expanded copy refuses only for memory and for the offset
        // limit; either is said of the compressed data.
        if (e.status() == kHostStatusOpenFailed) {
            throw ToolError(e.exitCode(),
                            compressed.name() + ": the " + compressionName(compression) +
                                " data expands to more than " + std::to_string(kMaxInputBytes) +
                                " bytes, the 2 GiB limit of the format's file offsets",
                            e.status());
        }
        if (e.status() != kHostStatusNoMemory) throw;
        throw ToolError(e.exitCode(),
                        std::string(e.what()) + "; the " + compressionName(compression) +
                            " data was refused after expanding to " + formatSize(produced),
                        e.status());
    }
    expanded.seal();
    return expanded;
}

// Whether an image extension's data ends within the filter's 32-bit file
// offsets, as the filter requires of every extension it lists: the
// program lists the same ones, so that a page behind an empty primary is
// one the filter would have shown behind an image.
bool withinFilterOffsets(const FitsUnit& unit) {
    return unit.kind != FitsUnit::Kind::Image ||
           (unit.imageBytes <= kMaxInputBytes && unit.dataOffset <= kMaxInputBytes - unit.imageBytes);
}

// Whether the host reads a picture's values itself whatever the view: the
// filter reads neither floating point nor 64-bit integers, nor more than
// one plane, and delivers a colour mosaic as grey. A BITPIX that is no FITS
// type stays the filter's to refuse.
bool physicalOnly(const FitsUnit& unit, bool colourMosaics) {
    switch (unit.bitpix) {
        case 64:
        case -32:
        case -64: return true;
        case 8:
        case 16:
        case 32: return unit.planes > 1 || (colourMosaics && unit.mosaic);
        default: return false;
    }
}

// Whether a unit of an input handed whole is among the pages the host
// would list in its place: every image but a tile-compressed one (which
// the filter cannot read) within the filter's offsets.
bool isListed(const FitsUnit& unit) { return unit.isImage() && withinFilterOffsets(unit); }

// Whether the file needs the host's pages: images the filter cannot reach
// (tile-compressed ones anywhere, image extensions behind an empty
// primary), images whose values the host reads, images shown top row
// first, which the host turns, and images that are no pictures, which the
// host leaves out of the pages.
bool needsHostPages(const std::vector<FitsUnit>& units, std::uint64_t fileSize, bool physical,
                    bool colourMosaics) {
    if (units.empty()) return false;
    const bool emptyPrimary = !units.front().hasImage();
    return std::any_of(units.begin(), units.end(), [&](const FitsUnit& u) {
        if (!isListed(u)) return false;
        if (u.kind == FitsUnit::Kind::TileCompressed) return true;
        if (emptyPrimary && u.kind == FitsUnit::Kind::Image) return true;
        return physical || u.topDown || physicalOnly(u, colourMosaics) || !notAPicture(u, fileSize).empty();
    });
}

std::string sourceOf(const FitsUnit& unit) {
    switch (unit.kind) {
        case FitsUnit::Kind::Primary: return "primary";
        case FitsUnit::Kind::TileCompressed: return "tile-compressed";
        default: return "extension " + std::to_string(unit.index);
    }
}

}  // namespace

std::string unitOrigin(const FitsUnit& unit) {
    std::string origin = unit.index == 0 ? "primary" : "extension " + std::to_string(unit.index);
    if (!unit.extname.empty()) origin += ", " + unit.extname;
    if (unit.kind == FitsUnit::Kind::TileCompressed) origin += ", tile-compressed";
    return origin;
}

std::vector<int> filterPageUnits(const std::vector<FitsUnit>& units, const FileReader& read,
                                 std::uint64_t fileSize) {
    if (units.empty()) return {};
    std::vector<int> pages{units.front().index};
    std::uint64_t end = 0;
    const std::optional<HeaderCards> primary =
        readHeaderCards(read, fileSize, units.front().headerOffset, end, [](const fitsfilter::Card& card) {
            return fitsfilter::hasKeyword(card, fitsfilter::keyword::kExtend);
        });
    const bool extend =
        primary && std::any_of(primary->cards().begin(), primary->cards().end(),
                               [](const fitsfilter::Card& card) { return fitsfilter::cardIsTrue(card); });
    if (!extend) return pages;
    for (const FitsUnit& unit : units) {
        if (unit.kind == FitsUnit::Kind::Image && isListed(unit)) pages.push_back(unit.index);
    }
    return pages;
}

const Snapshot& PreparedPage::snapshot() const {
    if (!snapshot_) throw std::logic_error(file_->name() + ": a page prepared for fltInfo is loaded");
    return *snapshot_;
}

const PhysicalPage& PreparedPage::values() const {
    if (!values_) throw std::logic_error(file_->name() + ": the values of a page that has none are read");
    return *values_;
}

PreparedInput::PreparedInput(const std::string& path, MemoryBudget& budget, bool asIs, Use use,
                             bool colourMosaics)
    : PreparedInput(use == Use::Describe && path != "-"
                        ? std::shared_ptr<FilterInput>(std::make_shared<HeldFile>(path, budget))
                        : std::make_shared<Snapshot>(Snapshot::ofFile(path, budget)),
                    asIs, use, colourMosaics) {}

PreparedInput::PreparedInput(Snapshot snapshot, bool asIs, Use use)
    : PreparedInput(std::make_shared<Snapshot>(std::move(snapshot)), asIs, use, true) {}

PreparedInput::PreparedInput(std::shared_ptr<FilterInput> input, bool asIs, Use use, bool colourMosaics)
    : budget_(&input->budget()) {
    name_ = input->name();
    auto copy = std::dynamic_pointer_cast<Snapshot>(input);
    if (copy) copy->seal();
    if (!asIs) {
        std::array<std::uint8_t, 8> head{};
        const std::size_t got = input->reader()(0, head.data(), head.size());
        const Compression compression = compressionOf(std::span<const std::uint8_t>(head.data(), got));
        if (compression != Compression::None) {
            if (!copy) {
                // Expansion needs every byte: a private copy first.
                copy = std::make_shared<Snapshot>(input->name(), *budget_);
                if (::lseek(input->fd(), 0, SEEK_SET) != 0) {
                    throw ToolError(kExitFile, name_ + ": cannot read: " + std::strerror(errno),
                                    kHostStatusOpenFailed);
                }
                copy->appendFrom(input->fd());
                copy->seal();
            }
            // The compressed copy is given back once expanded.
            copy = std::make_shared<Snapshot>(expand(*copy, compression));
            input = copy;
            compression_ = compressionName(compression);
        }
        const std::vector<FitsUnit> units = fitsUnits(input->reader(), input->size());
        const bool physical = use == Use::LoadPhysical;
        hostPages_ = needsHostPages(units, input->size(), physical, colourMosaics);
        if (hostPages_) {
            for (const FitsUnit& unit : units) {
                if (!isListed(unit)) continue;
                if (std::string why = notAPicture(unit, input->size()); !why.empty()) {
                    notPictures_.push_back(NotAPicture{unit.index, unitOrigin(unit), std::move(why)});
                    continue;
                }
                Part part{unit, sourceOf(unit), unitOrigin(unit),
                          physical || physicalOnly(unit, colourMosaics)};
                if (!compression_.empty()) part.source = compression_ + ", " + part.source;
                if (part.physical) part.source += ", physical values";
                pages_.push_back(std::move(part));
            }
        }
    }
    file_ = std::move(input);
    snapshot_ = std::move(copy);
}

PreparedPage PreparedInput::page(int32_t page, Detail detail) const {
    PreparedPage prepared;
    if (!hostPages_) {
        prepared.file_ = file_;
        prepared.snapshot_ = snapshot_;
        prepared.filterPage_ = page;
        prepared.source_ = compression_.empty() ? "as-is" : compression_;
        return prepared;
    }
    if (pages_.empty()) throw ToolError(kExitFile, name_ + ": " + noPictureReason(), kHostStatusNoPicture);
    const int32_t number = std::clamp(page, 1, pageCount());
    const Part& part = this->part(number);
    const bool full = detail == Detail::Full;
    const bool tiled = part.unit.kind == FitsUnit::Kind::TileCompressed;
    // What the page's own file holds beyond its header: a tiled image's
    // decoded values whenever anyone reads them; an image's own data where
    // the filter reads it, or where the host reads a physical page's values
    // and the input is not in memory to read them from. Pages the filter
    // would refuse for their depth need no data to be refused.
    const bool withData =
        full && (part.physical ? tiled || !snapshot_ : fitsfilter::isSupportedDepth(part.unit.bitpix));
    auto own = std::make_shared<Snapshot>(
        name_ + ": page " + std::to_string(number) + " (" + part.origin + ")", *budget_);
    const UnitBytes from = unitBytes(part, withData);
    if (tiled) {
        writeTileImage(from.bytes, from.fileSize, from.unit, !withData, *own);
    } else {
        writeUnitAsPrimary(from.bytes, from.unit, withData,
                           [&](const std::uint8_t* data, std::size_t size) { own->append(data, size); });
    }
    own->seal();
    prepared.physical_ = part.physical;
    prepared.topDown_ = part.unit.topDown;
    if (full && part.physical) {
        if (withData) {
            prepared.values_ = readPhysicalPage(own->bytes(), own->name());
            prepared.valuesFile_ = own;
        } else {
            prepared.values_ = readPhysicalPage(snapshot_->bytes(), part.unit.headerOffset, own->name());
            prepared.valuesFile_ = snapshot_;
        }
    }
    prepared.file_ = own;
    prepared.snapshot_ = std::move(own);
    prepared.filterPage_ = 1;
    prepared.hostPage_ = number;
    prepared.source_ = part.source;
    prepared.origin_ = part.origin;
    return prepared;
}

std::string PreparedInput::noPictureReason() const {
    if (notPictures_.empty()) return "the file holds no image";
    std::string why = "the file holds no picture:";
    for (const NotAPicture& n : notPictures_) {
        why += (&n == &notPictures_.front() ? " " : "; ") + n.origin + " is " + n.reason;
    }
    return why;
}

PreparedInput::UnitBytes PreparedInput::unitBytes(const Part& part, bool withData) const {
    UnitBytes from;
    from.unit = part.unit;
    from.fileSize = file_->size();
    if (snapshot_) {
        from.bytes = snapshot_->bytes();
        return from;
    }
    // The unit alone, read from the held file and moved to the start of the
    // copy; fileSize keeps saying how far the file goes past the header.
    const FitsUnit& unit = part.unit;
    const std::uint64_t headerBytes = unit.dataOffset - unit.headerOffset;
    const std::uint64_t available = file_->size() > unit.dataOffset ? file_->size() - unit.dataOffset : 0;
    const std::uint64_t length = withData ? std::min(unit.dataSize, available) : 0;
    const std::uint64_t total = headerBytes + length;
    from.charge = budget_->reserve(total, name_);
    from.copy.resize(static_cast<std::size_t>(total));
    const std::size_t got =
        file_->reader()(unit.headerOffset, from.copy.data(), static_cast<std::size_t>(total));
    from.copy.resize(got);
    from.bytes = from.copy;
    from.unit.headerOffset = 0;
    from.unit.dataOffset = headerBytes;
    from.fileSize = headerBytes + available;
    return from;
}

std::uint64_t PreparedInput::pageMemory() const {
    if (!hostPages_) return 2 * file_->size();
    std::uint64_t most = 0;
    for (const Part& part : pages_) {
        if (part.physical) {
            // A tiled image's decoded values and its tiles' working memory,
            // then the picture: at most 16-bit colour and alpha a pixel.
            const std::uint64_t pixels = part.unit.planes > 0 && part.unit.imageBytes != UINT64_MAX
                                             ? part.unit.imageBytes / part.unit.planes
                                             : UINT64_MAX;
            const std::uint64_t decoded =
                part.unit.kind == FitsUnit::Kind::TileCompressed ? part.unit.imageBytes : 0;
            std::uint64_t need = 0;
            if (__builtin_mul_overflow(pixels, 8, &need) || __builtin_add_overflow(need, decoded, &need) ||
                __builtin_add_overflow(need, decoded, &need)) {
                need = UINT64_MAX;
            }
            most = std::max(most, need);
            continue;
        }
        // Its file (header and image), bitmap and page buffer, each at most
        // the image; for a tiled image also the tiles' working memory (a
        // tile per core), taken as the image's size again.
        const bool tiled = part.unit.kind == FitsUnit::Kind::TileCompressed;
        const std::uint64_t image =
            tiled ? part.unit.imageBytes : std::min(part.unit.imageBytes, file_->size());
        const std::uint64_t times = tiled ? 4 : 3;
        const std::uint64_t header = part.unit.dataOffset - part.unit.headerOffset + kBlock;
        most = std::max(most, image > (UINT64_MAX - header) / times ? UINT64_MAX : times * image + header);
    }
    return most;
}

bool looksLikeFits(const std::string& path) {
    // Only regular files are looked into: opening a device may do something
    // of its own, and reading a FIFO takes what it holds.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    std::array<std::uint8_t, 10> head{};
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (got <= 0) return false;
    const std::span<const std::uint8_t> bytes(head.data(), static_cast<std::size_t>(got));
    return compressionOf(bytes) != Compression::None ||
           (bytes.size() == head.size() && std::memcmp(head.data(), "SIMPLE  = ", head.size()) == 0);
}

std::string outputStem(const std::string& path) {
    std::filesystem::path name = std::filesystem::path(path).filename();
    auto strip = [&](std::initializer_list<const char*> suffixes) {
        std::string ext = name.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const char* s : suffixes) {
            if (ext == s && name.stem() != "") {
                name = name.stem();
                return;
            }
        }
    };
    strip({".gz", ".bz2", ".xz", ".fz"});
    strip({".fits", ".fit", ".fts"});
    return name.string();
}

}  // namespace fitshost
