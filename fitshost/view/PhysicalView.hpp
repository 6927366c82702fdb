// The picture of a page of physical values as a viewer shows it: one
// plane in grey, a cube of three planes in colour, a camera's colour
// mosaic (a frame with BAYERPAT) demosaiced, each through the stretch of
// PhysicalStretch.hpp or over its finite range.
#pragma once

#include "fitshost/archive/PhysicalValues.hpp"
#include "fitshost/pictures/Image.hpp"
#include "fitshost/view/Demosaic.hpp"
#include "fitshost/view/PhysicalStretch.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace fitshost {

// Whether a frame is demosaiced: as its BAYERPAT says (Auto), never
// (None), or always with the given pattern, taken as that of the file's
// first stored pixel (Forced: BAYERPAT, XBAYROFF and YBAYROFF ignored;
// ROWORDER still says which row is shown on top).
struct Debayer {
    enum class Mode { Auto, None, Forced };
    Mode mode = Mode::Auto;
    BayerPattern pattern = BayerPattern::Rggb;  // Forced only
};

// "auto", "none", or a pattern's name (RGGB, BGGR, GRBG, GBRG, either
// case); nothing for any other text.
[[nodiscard]] std::optional<Debayer> parseDebayer(std::string_view text);

struct PhysicalViewOptions {
    StretchMode stretch;                 // inactive: the finite range over 16 bits
    std::optional<std::uint64_t> plane;  // from 0: that plane alone, in grey
    PlaneStretch planes = PlaneStretch::Linked;
    Debayer debayer;
};

// The picture of `page`:
// - with `plane`, that plane in grey (ToolError, kExitUsage, when the page
//   has no such plane);
// - otherwise a page of exactly three planes in colour
//   (physicalColourPicture);
// - otherwise a single plane that is a colour mosaic (debayer) in colour:
//   its grey picture (blanks black) demosaiced (Demosaic.hpp), with the
//   pattern as the picture shows it;
// - otherwise plane 0 in grey (a cube of another number of planes shows
//   its first).
// Blanks as `blanks` says, except in a demosaiced frame, whose blanks are
// black. Charged to `budget` when one is given; `what` names the page in a
// refusal.
[[nodiscard]] Image physicalView(const PhysicalPage& page, const PhysicalViewOptions& options,
                                 BlankForm blanks, MemoryBudget* budget, const std::string& what,
                                 unsigned threads = 0);

// The plane physicalView shows in grey, alone: nothing when the view is in
// colour (a cube of three planes, a demosaiced frame).
[[nodiscard]] std::optional<std::uint64_t> greyPlaneOf(const PhysicalPage& page,
                                                       const PhysicalViewOptions& options);

// The mosaic a page's header describes (BAYERPAT, XBAYROFF, YBAYROFF,
// ROWORDER), read from the file the page lies in; nothing without one.
[[nodiscard]] std::optional<MosaicLayout> mosaicOf(const PhysicalPage& page);

}  // namespace fitshost
