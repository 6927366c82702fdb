// A page made into a picture for viewing: the display stretch, then the
// thumbnail, in that order, so that the thumbnail averages grey levels as
// the eye sees them.
#pragma once

#include "fitshost/pictures/Image.hpp"
#include "fitshost/view/PhysicalView.hpp"
#include "fitshost/view/Stretch.hpp"
#include "fitshost/view/Thumbnail.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace fitshost {

struct ViewOptions {
    StretchMode stretch;
    // The picture's size, exactly (what a desktop's viewer asks for); none:
    // the page's own, or the thumbnail longerSide makes.
    std::optional<Size> size;
    // A thumbnail whose longer side is this many pixels, proportions kept
    // (what the program's --thumbnail asks for); used when size is none.
    std::optional<int32_t> longerSide;
    unsigned threads = 0;  // for the resampling; 0: one per core
    // For pages of physical values (PhysicalView.hpp): one plane alone,
    // how a colour cube's planes are stretched, and the demosaic.
    std::optional<std::uint64_t> plane;
    PlaneStretch planes = PlaneStretch::Linked;
    Debayer debayer;

    [[nodiscard]] bool active() const { return stretch.active() || size || longerSide; }
    // Whether every page must be read by its physical values: a stretch is
    // computed on them, and a plane or a forced demosaic applies only there.
    [[nodiscard]] bool physical() const {
        return stretch.active() || plane || debayer.mode == Debayer::Mode::Forced;
    }
};

// The picture of a page (8 or 16 bits per sample). A resize alone takes
// any layout (grey or colour, with or without alpha) and keeps the page's
// channels and depth; a stretch takes a grey page only and gives 8 bits
// per sample, and throws std::invalid_argument for a page of more than one
// channel. A new picture is charged to `budget` when one is given, `what`
// naming the input in a refusal.
[[nodiscard]] Image viewOf(Image page, const ViewOptions& options, MemoryBudget* budget = nullptr,
                           const std::string& what = {});

}  // namespace fitshost
