// The host side of the filter's three entry points: opening files for
// fltInfo, receiving rows from fltLoad, supplying rows to fltSave.
//
// Every function builds its own request records and opens its own handles,
// so any number of threads may call them at once.
//
// The filter reads a Snapshot, never the user's file: fltInfo and fltLoad
// then see the same bytes, so the page fltLoad delivers is the page
// fltInfo described and the bitmap sized from that description. Messages
// name the snapshot's name(), the user's input.
#pragma once

#include "host/filter.h"
#include "fitshost/pictures/Image.hpp"
#include "fitshost/pictures/PictureRows.hpp"
#include "fitshost/archive/PreparedInput.hpp"
#include "fitshost/module/Module.hpp"
#include "fitshost/input/Snapshot.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace fitshost {

// Orientation the tool writes into the bitmaps it saves: its own bitmaps
// are top-down, which is "not file order" to the filter, so the filter
// fetches the bottom row first and the file stores it first.
inline constexpr int32_t kHostOrientationTopDown = 0;

struct PageInfo {
    int32_t status = 0;      // fltInfo's result, or kHostStatusOpenFailed
    InfoRecord info{};       // as fltInfo left it; totalPages preset to 1
    int32_t pageNumber = 0;  // ReadOptions.pageNumber after the call
};

// Opens the input through the kernel, calls fltInfo for `page` and closes
// it.
[[nodiscard]] PageInfo queryInfo(const Module& module, const FilterInput& input, int32_t page);

// Called for every row fltLoad delivers, with the row's bytes as the bitmap
// the host passed to loadRows measures them (width x bitsPerPixel / 8),
// whatever the filter may have written into the descriptor since. Returns
// the status handed back to the filter.
using RowHandler =
    std::function<int32_t(const uint8_t* row, std::size_t rowBytes, int32_t rowIndex, uint32_t flags)>;

struct LoadResult {
    int32_t status = 0;         // fltLoad's result
    int32_t pageNumber = 0;     // ReadOptions.pageNumber after the call
    int32_t rows = 0;           // RowSink calls
    BitmapDescriptor bitmap{};  // as fltLoad left it
};

// Calls fltLoad for `page` of the snapshot, which must be sealed (one still
// growing is refused with std::logic_error), with `bitmap`, and hands each
// row to `handler`. The filter's page buffer for a 16- or 32-bit page is
// charged to the snapshot's budget first (ToolError when it does not fit).
[[nodiscard]] LoadResult loadRows(const Module& module, const Snapshot& input, BitmapDescriptor bitmap,
                                  int32_t page, const RowHandler& handler);

// Why a page as fltInfo describes it cannot size a bitmap, naming the card
// ("NAXIS1 = -10: an axis cannot be negative"); empty when it can. The
// filter's contract lets it describe such a page (its byteSize is then
// huge); the host refuses it as malformed.
[[nodiscard]] std::string bitmapProblem(const InfoRecord& info);

// fltInfo for a prepared page: as queryInfo, with the host's page number and
// page count written over the filter's for a page of its own.
[[nodiscard]] PageInfo queryPage(const Module& module, const PreparedPage& page);

// The bitmap that matches a page as fltInfo describes it: every allocation
// made for a described page is sized from it. A page that bitmapProblem
// finds malformed is refused here, before anything is allocated for it,
// with ToolError (kExitFilter, kHostStatusBadPage) whose message starts
// with `what`, the page's name.
[[nodiscard]] BitmapDescriptor bitmapFor(const InfoRecord& info, const std::string& what);

// Loads one page and hands it to `rows` as loadPicture describes the
// picture, with no bitmap of the whole page: the file's first row becomes
// the bottom row. What begin() or row() throws stops the load and reaches
// the caller; otherwise as loadPicture.
void streamPicture(const Module& module, const Snapshot& input, int32_t page, int32_t& pageNumber,
                   PictureRows& rows);

// Loads one page as a top-down picture: the file's first row becomes the
// bottom row. 8-bit pages give 8-bit grey, 16-bit pages 16-bit grey, 32-bit
// pages 8-bit grey. A page without samples (width or height 0), or whose
// data cannot be in the snapshot, is refused before anything is allocated;
// the bitmap and the filter's page buffer are charged to the snapshot's
// budget. Throws ToolError with the filter's status on failure.
// `pageNumber` receives the clamped page.
[[nodiscard]] Image loadPicture(const Module& module, const Snapshot& input, int32_t page,
                                int32_t& pageNumber);

// Whether `bits` makes sense for `image` (grey: 8 or 16; colour: 32);
// returns an explanation when it does not.
[[nodiscard]] std::string checkSaveDepth(const Image& image, int bits);

// The depth chosen when the user gives none.
[[nodiscard]] int defaultSaveDepth(const Image& image);

// Saves `image` through fltSave at `bits` per sample into `fitsPath`, which
// the filter creates or truncates. Returns fltSave's status.
[[nodiscard]] int32_t savePicture(const Module& module, const Image& image, int bits,
                                  const std::string& fitsPath);

}  // namespace fitshost
