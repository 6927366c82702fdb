// Display stretches computed on physical values (PhysicalValues.hpp): the
// interval of a plane with its blanks left out, and the plane's picture
// with its blanks marked. The intervals are those of Stretch.hpp, on the
// plane's physical values rather than on delivered samples:
//
//   minmax      the least and greatest value
//   percentile  the values at two percentiles, interpolated linearly
//               between neighbouring ranks, exactly (no binning)
//   zscale      zscaleLimits of every stride-th value in file order,
//               counting only the values that are not blank
//
// Every pass reads the stored values straight from the file's bytes, so
// that no copy of the plane is made: the memory a picture takes beyond
// the file is the picture itself (and, for a percentile, at most a few
// megabytes of counts). Passes are shared among `threads` threads
// (0: one per core).
#pragma once

#include "fitshost/pictures/Image.hpp"
#include "fitshost/archive/PhysicalValues.hpp"
#include "fitshost/view/Stretch.hpp"

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace fitshost {

// The interval of a plane and what it counted.
struct PhysicalInterval {
    // The physical values that become black and white. For
    // Interval::None, the least and greatest value. {0, 0} when every
    // pixel is blank.
    Limits limits;
    std::uint64_t values = 0;  // pixels that are not blank
    std::uint64_t blanks = 0;
};

[[nodiscard]] PhysicalInterval physicalInterval(const PhysicalPage& page, std::uint64_t plane,
                                                const StretchMode& mode, unsigned threads = 0);

// The grey level (0..255) of every value through an interval and a
// transfer function, exactly floor(levelOf(v, limits, transfer) + 0.5),
// in a few operations per value: the least value of each level is found
// once, and the interval cut into bins that each know the level at their
// start and the one level boundary inside them, if any. The bins are
// narrow enough that none of the transfer functions puts two boundaries in
// one; a value in a bin that holds more (an interval too narrow to be cut
// into bins) is searched among all 255 boundaries.
class GreyLevels {
public:
    GreyLevels(const Limits& limits, Transfer transfer);

    // least()[k] is the least value of level k + 1; +Inf for a level that
    // no finite value reaches.
    [[nodiscard]] const std::array<double, 255>& least() const { return least_; }

    // The level of v; 0 for NaN.
    [[nodiscard]] unsigned levelOf(double v) const {
        const Bin& bin = bins_[binOf(v)];
        if (bin.crowded) return searched(v);
        return bin.below + (v >= bin.boundary ? bin.step : 0u);
    }

    // The level of v by search among all boundaries (levelOf's slow path).
    [[nodiscard]] unsigned searched(double v) const;

private:
    static constexpr std::size_t kBins = 32768;
    struct Bin {
        double boundary;     // the least value of level below + step; +Inf for none
        std::uint8_t below;  // the level at the bin's start
        std::uint8_t step;   // the levels that start at `boundary`
        bool crowded;        // more than one boundary: search
    };

    // Monotonic in v, so that a boundary in a lower bin is below every
    // value of a higher one; NaN goes to bin 0.
    [[nodiscard]] std::size_t binOf(double v) const {
        double x = (v - low_) * scale_;
        x = x >= 0 ? x : 0;
        x = x <= static_cast<double>(kBins - 1) ? x : static_cast<double>(kBins - 1);
        return static_cast<std::size_t>(x);
    }

    std::array<double, 255> least_{};
    double low_ = 0;
    double scale_ = 0;  // bins per unit of value; 0 puts every value in bin 0
    std::vector<Bin> bins_;
};

// How a picture shows blanks.
enum class BlankForm {
    // A second channel, alpha, when the plane has a blank: 0 at a blank,
    // the depth's greatest value elsewhere (grey+alpha PNG, RGBA pixbuf).
    // A plane without blanks gives a grey picture.
    Alpha,
    // Grey only, blanks black (PGM).
    Black,
};

struct PhysicalPicture {
    // Top-down (row 0 is the file's last row; its first with ROWORDER =
    // 'TOP-DOWN'), channels 1 (grey) or 2 (grey, alpha); for a colour
    // picture 3 (red, green, blue) or 4 (and alpha). The samples of a blank
    // are 0 in either form.
    Image image;
    PhysicalInterval interval;
};

// The picture of plane `plane` of a page:
// - with a stretch (mode.active()), 8 bits: each value's grey level
//   through the interval and mode.transfer, as GreyLevels gives it;
// - without one, 16 bits: the values from the least to the greatest
//   mapped linearly onto 0..65535, round((v - least) / (greatest - least)
//   x 65535), and 0 everywhere when they are all equal. This is the
//   picture of a page that has no faithful delivered form (floating
//   point, 64-bit or scaled values).
// An all-blank plane is a valid picture, every pixel blank. The picture
// is charged to `budget` when one is given; `what` names the input in a
// refusal (ToolError, as Image::allocate throws).
[[nodiscard]] PhysicalPicture physicalPicture(const PhysicalPage& page, std::uint64_t plane,
                                              const StretchMode& mode, BlankForm blanks,
                                              MemoryBudget* budget = nullptr, const std::string& what = {},
                                              unsigned threads = 0);

// How the three planes of a colour picture are stretched: with one
// interval computed on all their values (the default: colours keep their
// balance), or each with its own.
enum class PlaneStretch { Linked, Separate };

// The colour picture of a page of three planes (red, green, blue, in file
// order), as physicalPicture makes the grey one: 8 bits a sample through
// the stretch, or the finite range over 16 bits without one; the interval
// computed on the three planes' values together (Linked) or on each plane
// (Separate). A pixel blank in any plane is blank: all its samples 0, and
// with BlankForm::Alpha, when there is a blank, an alpha channel that is 0
// there. `interval` is plane 0's (the linked one). Throws
// std::invalid_argument for a page without exactly three planes, and
// ToolError as physicalPicture does.
[[nodiscard]] PhysicalPicture physicalColourPicture(const PhysicalPage& page, const StretchMode& mode,
                                                    PlaneStretch planes, BlankForm blanks,
                                                    MemoryBudget* budget = nullptr,
                                                    const std::string& what = {}, unsigned threads = 0);

// The picture physicalPicture makes of a plane, drawn a band of rows at a
// time for writers that take rows as they encode them (a PNG's strips):
// the same samples, without the whole picture in memory. The interval is
// computed when it is made; the page must outlive it.
class PhysicalRows {
public:
    PhysicalRows(const PhysicalPage& page, std::uint64_t plane, const StretchMode& mode, BlankForm blanks,
                 unsigned threads = 0);
    ~PhysicalRows();
    PhysicalRows(const PhysicalRows&) = delete;
    PhysicalRows& operator=(const PhysicalRows&) = delete;

    [[nodiscard]] std::int32_t width() const { return width_; }
    [[nodiscard]] std::int32_t height() const { return height_; }
    [[nodiscard]] int channels() const { return channels_; }
    [[nodiscard]] int bits() const { return bits_; }
    [[nodiscard]] const PhysicalInterval& interval() const { return interval_; }
    [[nodiscard]] std::size_t rowBytes() const;

    // Rows [first, first + count) of the picture (row 0 the top one) into
    // `out`, rowBytes() apart; from any thread, bands in any order.
    // Throws std::out_of_range for rows outside the picture.
    void draw(std::int32_t first, std::int32_t count, std::uint8_t* out) const;

private:
    struct Drawer;
    const PhysicalPage& page_;
    const std::uint8_t* bytes_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    int channels_ = 1;
    int bits_ = 8;
    PhysicalInterval interval_;
    std::unique_ptr<const Drawer> drawer_;
};

}  // namespace fitshost
