// What the host hands the filter for one input. The filter reads plain,
// uncompressed FITS whose primary header holds an image, and refuses
// everything else; archives ship most files otherwise. The host recognises
// by content, never by name:
//   - a whole file compressed with gzip, bzip2 or xz: expanded into the
//     snapshot the filter reads;
//   - images stored in BINTABLE extensions with ZIMAGE = T (tile
//     compression): each decoded by the host's tile decoders into a
//     single-image file;
//   - a primary header with NAXIS = 0 followed by IMAGE extensions: each
//     extension handed as a single-image file of its own (its XTENSION card
//     made SIMPLE = T, its data unit as it stands).
//   - images the filter cannot deliver faithfully (floating point, 64-bit
//     integers, more than one plane, a camera's colour mosaic), and with
//     Use::LoadPhysical every image: physical pages, whose values the host
//     reads itself from the input's bytes (PhysicalValues.hpp);
//   - images whose header says ROWORDER = 'TOP-DOWN': the pages' views
//     turn them the right way up;
//   - images that are no pictures (1-D arrays, images without pixels or
//     without their data in the file): left out of the pages, listed as
//     notPictures().
// A file of any of these shapes is shown as the host's pages (1 = the
// first picture found, in file order); any other file is handed whole, and
// its pages are the filter's. "As is" hands the file untouched.
//
// Everything is held in snapshots charged to the run's memory budget: an
// input that expands beyond it is refused with the budget's message.
#pragma once

#include "fitshost/base/Budget.hpp"
#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/archive/PhysicalValues.hpp"
#include "fitshost/input/FilterInput.hpp"
#include "fitshost/input/Snapshot.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fitshost {

// One page of an input and the file the filter reads for it.
class PreparedPage {
public:
    // What the filter reads: the whole input, or the page's own file.
    [[nodiscard]] const FilterInput& file() const { return *file_; }
    // The same as the sealed copy a load needs; only for a page prepared
    // with Detail::Full (std::logic_error otherwise).
    [[nodiscard]] const Snapshot& snapshot() const;
    // The page to ask the filter for in file(): the user's page for an
    // input handed whole (the filter clamps it), 1 for a page of its own.
    [[nodiscard]] int32_t filterPage() const { return filterPage_; }
    // The host's page number, clamped to the pages there are; 0 for an
    // input handed whole, whose pages the filter numbers.
    [[nodiscard]] int32_t hostPage() const { return hostPage_; }
    // What the host did, for JSON: "as-is", "gzip", "bzip2", "xz",
    // "extension N", "tile-compressed", "primary", the compression first
    // when there is one ("gzip, extension 2").
    [[nodiscard]] const std::string& source() const { return source_; }
    // Where the page came from, for people: "extension 2, SCI"; empty for
    // an input handed whole.
    [[nodiscard]] const std::string& origin() const { return origin_; }
    // Whether the host reads the page's values itself rather than the
    // filter delivering them (PreparedInput's physical pages).
    [[nodiscard]] bool physical() const { return physical_; }
    // Whether the page's header says ROWORDER = 'TOP-DOWN': its first
    // stored row is its top one, where the filter delivers it at the bottom.
    // Always false for an input handed whole.
    [[nodiscard]] bool topDown() const { return topDown_; }
    // The physical values of a physical page prepared with Detail::Full
    // (std::logic_error for any other), read from the input in memory, or
    // from the page's own file for a tiled image; held as long as the page.
    [[nodiscard]] const PhysicalPage& values() const;

private:
    friend class PreparedInput;
    std::shared_ptr<const FilterInput> file_;
    std::shared_ptr<const Snapshot> snapshot_;  // file_ when it is a sealed copy
    bool physical_ = false;
    bool topDown_ = false;
    std::optional<PhysicalPage> values_;
    std::shared_ptr<const Snapshot> valuesFile_;  // the bytes values_ lies in
    int32_t filterPage_ = 1;
    int32_t hostPage_ = 0;
    std::string source_;
    std::string origin_;
};

class PreparedInput {
public:
    // What the input is read for. A file only described (fltInfo) is held
    // open rather than copied (HeldFile): its headers are read through the
    // descriptor, and it is copied only when it is compressed whole. A view
    // on physical values (a display stretch, the desktop loader) has the
    // host read every picture's values, whatever its depth.
    enum class Use { Load, Describe, LoadPhysical };

    // Reads `path` ("-" for standard input) into a snapshot charged to
    // `budget` and prepares it as above; with `asIs`, only the snapshot.
    // Throws ToolError (kExitFile) for an unreadable input, for compressed
    // data that is truncated or corrupt, and when the budget runs out.
    // Without `colourMosaics`, a camera's colour mosaic (BAYERPAT) of a
    // depth the filter reads stays the filter's grey page.
    PreparedInput(const std::string& path, MemoryBudget& budget, bool asIs, Use use = Use::Load,
                  bool colourMosaics = true);
    // The same for an input already held in a snapshot (bytes a host
    // received rather than a file it opened), sealed here if it is not yet,
    // and charged to its budget.
    PreparedInput(Snapshot input, bool asIs, Use use = Use::Load);

    // The user's name for the input.
    [[nodiscard]] const std::string& name() const { return name_; }
    // The input as the host reads it: the file, or what it expands to when
    // it is compressed whole.
    [[nodiscard]] const FilterInput& input() const { return *file_; }
    // True when the filter's own pages are shown (the input handed whole).
    [[nodiscard]] bool whole() const { return !hostPages_; }
    // The host's pages; 0 when whole(), and for a file of images none of
    // which is a picture.
    [[nodiscard]] int32_t pageCount() const { return static_cast<int32_t>(pages_.size()); }

    enum class Detail {
        Header,  // enough for fltInfo: the page's header without its data
        Full     // what fltLoad needs, and a physical page's values
    };
    // Page `page` (1-based; clamped to the host's pages, the filter clamps
    // its own). A page of its own is made when asked for, with its data
    // only for Detail::Full; pages whose BITPIX the filter does not read
    // get their header alone, which the filter refuses as it refuses the
    // whole page, and a physical page with Detail::Full also its values.
    // Throws ToolError as the constructor does, and with
    // kHostStatusNoPicture when the host's pages are none.
    [[nodiscard]] PreparedPage page(int32_t page, Detail detail) const;
    // The most memory one page takes from the budget while it is loaded:
    // for the filter's pages, the bitmap and the filter's page buffer, each
    // at most the input's size; for a page of its own, also the file made
    // for it and, for a tiled image, what expanding it needs; for a
    // physical page, its picture and a tiled image's decoded values.
    [[nodiscard]] std::uint64_t pageMemory() const;
    // The unit, source() and origin() of the host's page `page`
    // (1..pageCount()), without making it.
    [[nodiscard]] const FitsUnit& unit(int32_t page) const { return part(page).unit; }
    [[nodiscard]] const std::string& source(int32_t page) const { return part(page).source; }
    [[nodiscard]] const std::string& origin(int32_t page) const { return part(page).origin; }
    [[nodiscard]] bool physical(int32_t page) const { return part(page).physical; }

    // An image of the file that is no page, and why, in words that
    // complete "not a picture: ..." (notAPicture).
    struct NotAPicture {
        int index = 0;  // the unit's: 0 the primary, n extension n
        std::string origin;
        std::string reason;
    };
    // The images left out of the host's pages, in file order.
    [[nodiscard]] const std::vector<NotAPicture>& notPictures() const { return notPictures_; }

private:
    struct Part {
        FitsUnit unit;
        std::string source;
        std::string origin;
        bool physical = false;
    };

    [[nodiscard]] const Part& part(int32_t page) const {
        return pages_.at(static_cast<std::size_t>(page - 1));
    }
    // Why the host's pages are none, for the refusal of a page.
    [[nodiscard]] std::string noPictureReason() const;

    // The bytes a page of its own is made from, and its unit as it lies in
    // them: the input itself when it is in memory; for a file held open,
    // the unit alone, read from it.
    struct UnitBytes {
        std::vector<std::uint8_t> copy;
        std::span<const std::uint8_t> bytes;
        FitsUnit unit;
        std::uint64_t fileSize = 0;  // how far the file goes, from the start of bytes
        MemoryBudget::Reservation charge;
    };
    [[nodiscard]] UnitBytes unitBytes(const Part& part, bool withData) const;

    PreparedInput(std::shared_ptr<FilterInput> input, bool asIs, Use use, bool colourMosaics);

    std::string name_;
    MemoryBudget* budget_;
    std::shared_ptr<const FilterInput> file_;   // the input, expanded when it was compressed
    std::shared_ptr<const Snapshot> snapshot_;  // file_ when it is a sealed copy
    std::string compression_;                   // "gzip", "bzip2", "xz", or empty
    bool hostPages_ = false;
    std::vector<Part> pages_;
    std::vector<NotAPicture> notPictures_;
};

// Where a unit lies, for people: "primary", "extension 2, SCI", with
// ", tile-compressed" for a tile-compressed image; the origin() of a page.
[[nodiscard]] std::string unitOrigin(const FitsUnit& unit);

// The units the filter's pages show in an input handed whole (whole()),
// by their index, page 1 first: the primary, then, when the primary header
// holds an EXTEND card of T (any of them, as the filter reads it), every
// IMAGE extension with axes whose data ends within the filter's 32-bit
// offsets, in file order. The filter's walk goes further in one way the
// walk of units does not follow: after a unit that is not an image
// extension it tests every block for an IMAGE header, so that a header
// lying inside a table's data would be a page of its own without being a
// unit. Other shapes the filter lists differently (an image of more than
// one plane, a tile-compressed image, images behind an empty primary)
// never reach it whole. `units` is the input's walk (fitsUnits), `read`
// its bytes.
[[nodiscard]] std::vector<int> filterPageUnits(const std::vector<FitsUnit>& units, const FileReader& read,
                                               std::uint64_t fileSize);

// True when `path` is a regular file whose first bytes are a FITS signature
// or a compression that the host expands: what makes an input with an
// unknown extension a FITS input.
[[nodiscard]] bool looksLikeFits(const std::string& path);

// The name a converted copy of `path` takes before its new extension: the
// file name without a compression suffix (.gz, .bz2, .xz, .fz) and then
// without a FITS one (.fits, .fit, .fts), as gunzip and funpack name theirs.
[[nodiscard]] std::string outputStem(const std::string& path);

}  // namespace fitshost
