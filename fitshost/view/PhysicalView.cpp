/*
 * Chooses how a page is drawn and hands the drawing on. The tests run in a fixed order: an
 * explicitly requested plane, then three planes as colour, then a single-plane mosaic, then plane
 * 0 in grey. physicalView and greyPlaneOf both follow that order and share shownMosaic, so a
 * change to one must be made in the other or a view drawn in colour would be reported as grey.
 */
#include "fitshost/view/PhysicalView.hpp"

#include "fitshost/archive/HeaderCards.hpp"
#include "fitshost/base/Errors.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace fitshost {

std::optional<Debayer> parseDebayer(std::string_view text) {
    std::string lower(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "auto") return Debayer{};
    if (lower == "none") return Debayer{Debayer::Mode::None, BayerPattern::Rggb};
    // The pattern parser gets the text as typed, not the lower-case copy, so case in pattern names
    // is its own concern.
    if (const std::optional<BayerPattern> pattern = parseBayerPattern(text)) {
        return Debayer{Debayer::Mode::Forced, *pattern};
    }
    return std::nullopt;
}

std::optional<MosaicLayout> mosaicOf(const PhysicalPage& page) {
    static constexpr std::string_view kNames[] = {"BAYERPAT", "XBAYROFF", "YBAYROFF", "ROWORDER"};
    std::uint64_t end = 0;
    // The filter keeps just the four cards that describe a mosaic; `end` is filled because the
    // call needs it and is not used afterwards.
    const std::optional<HeaderCards> header = readHeaderCards(
        memoryReader(page.file), page.file.size(), page.headerOffset, end, [](const fitsfilter::Card& card) {
            const std::string_view keyword = keywordOf(card);
            return std::find(std::begin(kNames), std::end(kNames), keyword) != std::end(kNames);
        });
    if (!header) return std::nullopt;
    return mosaicLayoutOf(*header);
}

namespace {

// The mosaic the view demosaics the page by; nothing when it is not one.
std::optional<MosaicLayout> shownMosaic(const PhysicalPage& page, const PhysicalViewOptions& options) {
    if (options.plane || page.planes != 1 || options.debayer.mode == Debayer::Mode::None) return std::nullopt;
    if (options.debayer.mode == Debayer::Mode::Forced) {
        // Zero offsets tie the forced pattern to the first stored pixel, without reading the
        // header.
        return MosaicLayout{options.debayer.pattern, 0, 0,
                            page.topDown ? RowOrder::TopDown : RowOrder::BottomUp};
    }
    return mosaicOf(page);
}

}  // namespace

std::optional<std::uint64_t> greyPlaneOf(const PhysicalPage& page, const PhysicalViewOptions& options) {
    // Returned without a range check; physicalView is what refuses a plane the page lacks.
    if (options.plane) return options.plane;
    if (page.planes == 3 || shownMosaic(page, options)) return std::nullopt;
    return 0;
}

Image physicalView(const PhysicalPage& page, const PhysicalViewOptions& options, BlankForm blanks,
                   MemoryBudget* budget, const std::string& what, unsigned threads) {
    if (options.plane) {
        if (*options.plane >= page.planes) {
            // Planes count from 0 in the options and from 1 in the message: index 3 on a
            // three-plane page reads "no plane 4".
            throw ToolError(kExitUsage, what + ": there is no plane " + std::to_string(*options.plane + 1) +
                                            ": the page has " + std::to_string(page.planes) +
                                            (page.planes == 1 ? " plane" : " planes"));
        }
        return physicalPicture(page, *options.plane, options.stretch, blanks, budget, what, threads).image;
    }
    if (page.planes == 3) {
        return physicalColourPicture(page, options.stretch, options.planes, blanks, budget, what, threads)
            .image;
    }
    if (const std::optional<MosaicLayout> layout = shownMosaic(page, options)) {
        // BlankForm::Black keeps the mosaic to one grey channel, with no alpha for the demosaicing
        // to meet.
        const Image mosaic =
            physicalPicture(page, 0, options.stretch, BlankForm::Black, budget, what, threads).image;
        return demosaicImage(mosaic, shownPattern(*layout, page.height), budget, what, threads);
    }
    return physicalPicture(page, 0, options.stretch, blanks, budget, what, threads).image;
}

}  // namespace fitshost
