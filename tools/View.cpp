/*
 * Picks one of three routes for a page: returned untouched, stretched, or resampled through a
 * level table, so a stretch and a resize share one pass.
 */
#include "tools/View.hpp"

namespace fitstool {

Image viewOf(Image page, const ViewOptions& options)
{
    // Asking for the page's own size, say 800x600 for 800x600, is no resize.
    const bool resize = options.size && (options.size->width != page.width || options.size->height != page.height);
    if (!options.stretch.active()) {
        if (!resize) return page;  // moved: the page is the picture
        return boxResize(page, identityLevels(page.bits), page.bits, *options.size, options.threads);
    }
    const std::vector<float> levels =
        levelTable(limitsOf(page, options.stretch), options.stretch.transfer, page.bits);
    if (!resize) return stretchPage(page, levels);
    return boxResize(page, levels, 8, *options.size, options.threads);
}

} // namespace fitstool
