// The view of a page: its display stretch and its resize, as View.hpp
// orders them.
#include "fitshost/view/View.hpp"

#include <stdexcept>

namespace fitshost {

Image viewOf(Image page, const ViewOptions& options, MemoryBudget* budget, const std::string& what) {
    // The stretches' intervals and level tables are of grey values; a
    // colour's would need a choice of how channels share them.
    if (options.stretch.active() && page.channels != 1) {
        const std::string why = "a display stretch applies to grey pages only";
        throw std::invalid_argument(what.empty() ? why : what + ": " + why);
    }
    const std::optional<Size> wanted =
        options.size         ? options.size
        : options.longerSide ? std::optional(thumbnailSize(page.width, page.height, *options.longerSide))
                             : std::nullopt;
    const bool resize = wanted && (wanted->width != page.width || wanted->height != page.height);
    if (!options.stretch.active() && !resize) return page;  // moved: the page is the picture
    const Size size = resize ? *wanted : Size{page.width, page.height};
    const int bits = options.stretch.active() ? 8 : page.bits;
    Image picture;
    if (budget != nullptr) {
        picture.allocate(size.width, size.height, page.channels, bits, *budget, what);
    } else {
        picture.allocate(size.width, size.height, page.channels, bits, what);
    }
    if (!options.stretch.active()) {
        boxResize(page, identityLevels(page.bits), picture, options.threads);
        return picture;
    }
    const std::vector<float> levels =
        levelTable(limitsOf(page, options.stretch), options.stretch.transfer, page.bits);
    if (resize) {
        boxResize(page, levels, picture, options.threads);
    } else {
        stretchPage(page, levels, picture);
    }
    return picture;
}

}  // namespace fitshost
