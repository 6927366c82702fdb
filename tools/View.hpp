// A page made into a picture for viewing: the display stretch, then the
// thumbnail, in that order, so that the thumbnail averages grey levels as
// the eye sees them.
#pragma once

#include "tools/Image.hpp"
#include "tools/Stretch.hpp"
#include "tools/Thumbnail.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace fitstool {

struct ViewOptions {
    StretchMode stretch;
    std::optional<Size> size;  // the picture's size; none: the page's own
    unsigned threads = 0;      // for the resampling; 0: one per core

    [[nodiscard]] bool active() const { return stretch.active() || size.has_value(); }
};

// The picture of a grey page (8 or 16 bits per sample). With a stretch it
// has 8 bits per sample; without one, the page's own depth. A new picture
// is charged to `budget` when one is given, `what` naming the input in a
// refusal.
[[nodiscard]] Image viewOf(Image page, const ViewOptions& options, MemoryBudget* budget = nullptr,
                           const std::string& what = {});

}  // namespace fitstool
