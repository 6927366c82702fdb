// Fuzz target for the pictures of physical values: a hostile file prepared
// as the program prepares it for a view on physical values (every picture
// read by the program itself, tile-compressed ones decoded, the units that
// are no pictures left out), and each of its first pages made into the
// pictures a viewer asks for: grey through a stretch and over its finite
// range, a cube in colour with linked and separate stretches, one plane,
// a mosaic demosaiced.
//
// Every step either refuses the input with a ToolError or gives a picture
// of the page's size, 8 bits a sample through a stretch and 16 without,
// 1 to 4 channels, charged in full to the run's budget; once the pages are
// gone, nothing is left charged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fitshost/archive/PreparedInput.hpp"
#include "fitshost/base/Budget.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/input/Snapshot.hpp"
#include "fitshost/view/PhysicalView.hpp"

namespace {

using namespace fitshost;

// Far above what the fuzzer's small inputs can justify, far below
// libFuzzer's own memory limit: a larger picture is refused by the budget.
constexpr std::uint64_t kBudgetBytes = std::uint64_t{64} << 20;
constexpr std::int32_t kPagesLooked = 3;

StretchMode stretchOf(Interval interval, Transfer transfer) {
    StretchMode mode;
    mode.interval = interval;
    mode.transfer = transfer;
    return mode;
}

// The viewer's view (zscale, linear), and one other chosen by `pick`: the
// finite range, separate planes, a forced demosaic or the last plane alone.
// Two views an input rather than all five keep the fuzzer's pace (the
// levels of a stretch cost the same for every page, however small).
void checkViews(const PhysicalPage& page, MemoryBudget& budget, std::uint8_t pick) {
    PhysicalViewOptions other[4];
    other[1].stretch = stretchOf(Interval::MinMax, Transfer::Asinh);
    other[1].planes = PlaneStretch::Separate;
    other[2].stretch = stretchOf(Interval::Percentile, Transfer::Sqrt);
    other[2].debayer = Debayer{Debayer::Mode::Forced, BayerPattern::Gbrg};
    other[3].stretch = stretchOf(Interval::ZScale, Transfer::Log);
    other[3].plane = page.planes - 1;
    PhysicalViewOptions views[2];
    views[0].stretch = stretchOf(Interval::ZScale, Transfer::Linear);
    views[1] = other[pick % 4];
    for (const PhysicalViewOptions& view : views) {
        const std::uint64_t before = budget.inUse();
        try {
            const Image picture = physicalView(page, view, BlankForm::Alpha, &budget, "fuzz", 1);
            fuzzcheck::require(picture.width == page.width && picture.height == page.height,
                               "a page's picture has the page's size");
            fuzzcheck::require(picture.channels >= 1 && picture.channels <= 4,
                               "a picture of 1 to 4 channels");
            fuzzcheck::require(picture.bits == (view.stretch.active() ? 8 : 16),
                               "8 bits through a stretch, 16 over the finite range");
            fuzzcheck::require(picture.charge.bytes() == picture.data.size(),
                               "the picture is charged in full");
        } catch (const ToolError& e) {
            fuzzcheck::require(e.exitCode() == kExitFile || e.exitCode() == kExitUsage,
                               "a picture is refused as a file or usage error");
        }
        fuzzcheck::require(budget.inUse() == before, "a picture gives back its charge");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryBudget budget(kBudgetBytes);
    try {
        Snapshot input("fuzz", budget);
        input.append(data, size);
        const PreparedInput prepared(std::move(input), false, PreparedInput::Use::LoadPhysical);
        for (std::int32_t n = 1; n <= std::min(prepared.pageCount(), kPagesLooked); ++n) {
            try {
                const PreparedPage page = prepared.page(n, PreparedInput::Detail::Full);
                fuzzcheck::require(page.physical(), "every picture is physical in a view on physical values");
                checkViews(page.values(), budget, size == 0 ? 0 : data[size - 1]);
            } catch (const ToolError& e) {
                fuzzcheck::require(std::string(e.what()).rfind("fuzz", 0) == 0, "a refusal names its input");
            }
        }
    } catch (const ToolError& e) {
        fuzzcheck::require(std::string(e.what()).rfind("fuzz", 0) == 0, "a refusal names its input");
    }
    fuzzcheck::require(budget.inUse() == 0, "nothing is left charged once the pages are gone");
    return 0;
}
