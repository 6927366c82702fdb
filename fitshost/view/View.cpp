#include "fitshost/view/View.hpp"

namespace fitshost {

Image viewOf(Image page, const ViewOptions& options, MemoryBudget* budget, const std::string& what) {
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
        picture.allocate(size.width, size.height, 1, bits, *budget, what);
    } else {
        picture.allocate(size.width, size.height, 1, bits, what);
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
