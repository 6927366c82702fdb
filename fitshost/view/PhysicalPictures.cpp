// The pictures of physical values (PhysicalStretch.hpp): a plane's grey
// picture, whole or a band of rows at a time, and a colour picture of three
// planes. Each value becomes its picture's bytes through a pixel map (grey
// levels, or 16 bits over the finite range); 8- and 16-bit pages map every
// stored value once into a table and look their pixels up in it.
#include "fitshost/view/PhysicalParts.hpp"
#include "fitshost/view/PhysicalStretch.hpp"

#include "fitshost/base/Errors.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace fitshost {
namespace {

using namespace physicalparts;

// What one value becomes in the picture: its grey (8 bits through the
// stretch, or 16 bits linear over the interval) and, with kAlpha, its
// alpha, written as the picture's bytes in native order.
template <bool kSixteen, bool kAlpha>
struct PixelMap {
    static constexpr std::size_t kBytes = (kSixteen ? 2 : 1) * (kAlpha ? 2 : 1);

    const GreyLevels* levels = nullptr;  // 8 bits
    double least = 0;                    // 16 bits: the value of 0
    double span = 0;                     // 16 bits: greatest - least; 0 maps everything to 0

    void operator()(double v, std::uint8_t* out) const {
        const bool finite = isFinite(v);
        if constexpr (kSixteen) {
            const double x = span > 0 && finite ? (v - least) / span * 65535.0 + 0.5 : 0.0;
            const auto grey = static_cast<std::uint16_t>(std::clamp(x, 0.0, 65535.0));
            std::memcpy(out, &grey, 2);
            if constexpr (kAlpha) {
                const std::uint16_t alpha = finite ? 65535 : 0;
                std::memcpy(out + 2, &alpha, 2);
            }
        } else {
            out[0] = finite ? static_cast<std::uint8_t>(levels->levelOf(v)) : 0;
            if constexpr (kAlpha) out[1] = finite ? 255 : 0;
        }
    }
};

// Where a plane's samples go in the picture: `pixelBytes` from one pixel
// to the next, the plane's sample `offset` bytes into each pixel.
struct Placement {
    std::size_t pixelBytes = 0;
    std::size_t offset = 0;
};

// The picture's row that shows stored row r of a page of `height` rows.
std::int32_t shownRow(const PhysicalPage& page, std::size_t r) {
    return static_cast<std::int32_t>(page.topDown ? r : static_cast<std::size_t>(page.height) - 1 - r);
}

// One stored row of a plane through `map` into a row of the picture, each
// pixel's bytes `step` apart.
template <StoredType T, class Map>
class RowMapper {
public:
    static constexpr std::size_t kIn = PhysicalDecoder<T>::kBytes;
    static constexpr std::size_t kOut = Map::kBytes;

    RowMapper(const PhysicalPage& page, const Map& map, std::size_t step)
        : decode_(page), map_(map), width_(static_cast<std::size_t>(page.width)), step_(step) {
        // One lookup per pixel, the picture's bytes for every stored value,
        // where the plane has more pixels than the table has values.
        if constexpr (kTabled<T>) {
            if (page.planePixels() < kTableSize<T>) return;
            table_.resize(kTableSize<T> * kOut);
            for (std::size_t index = 0; index < kTableSize<T>; ++index) {
                map_(tableValue(decode_, index), table_.data() + index * kOut);
            }
        }
    }

    void operator()(const std::uint8_t* in, std::uint8_t* row) const {
        if (!table_.empty()) {
            for (std::size_t x = 0; x < width_; ++x) {
                std::memcpy(row + x * step_, table_.data() + tableIndex<T>(in + x * kIn) * kOut, kOut);
            }
        } else if (step_ == kOut) {
            // Kept apart so that the common case, one plane alone, compiles
            // to a loop of fixed stride.
            for (std::size_t x = 0; x < width_; ++x) map_(decode_(in + x * kIn), row + x * kOut);
        } else {
            for (std::size_t x = 0; x < width_; ++x) map_(decode_(in + x * kIn), row + x * step_);
        }
    }

private:
    PhysicalDecoder<T> decode_;
    Map map_;
    std::size_t width_;
    std::size_t step_;
    std::vector<std::uint8_t> table_;
};

// Every row of the file's plane through `map` into the top-down picture,
// each pixel's bytes placed as `at` says.
template <StoredType T, class Map>
void mapPlane(const PhysicalPage& page, const std::uint8_t* bytes, const Map& map, Image& out, Placement at,
              unsigned threads) {
    const auto width = static_cast<std::size_t>(page.width);
    const auto height = static_cast<std::size_t>(page.height);
    const std::size_t rowsPerPart = std::max<std::size_t>(1, kChunkPixels / width);
    const std::size_t parts = (height + rowsPerPart - 1) / rowsPerPart;
    const RowMapper<T, Map> mapRow(page, map, at.pixelBytes);
    parallelFor(parts, threads, [&](std::size_t part, unsigned) {
        const std::size_t last = std::min(height, (part + 1) * rowsPerPart);
        for (std::size_t r = part * rowsPerPart; r < last; ++r) {
            mapRow(bytes + r * width * RowMapper<T, Map>::kIn, out.row(shownRow(page, r)) + at.offset);
        }
    });
}

template <bool kSixteen, bool kAlpha>
void drawPlane(const PhysicalPage& page, const std::uint8_t* bytes, const PhysicalInterval& interval,
               Transfer transfer, Image& out, Placement at, unsigned threads) {
    PixelMap<kSixteen, kAlpha> map;
    std::optional<GreyLevels> levels;
    if constexpr (kSixteen) {
        map.least = interval.limits.low;
        map.span = interval.limits.high - interval.limits.low;
    } else {
        map.levels = &levels.emplace(interval.limits, transfer);
    }
    withStoredType(page.type,
                   [&](auto t) { mapPlane<decltype(t)::value>(page, bytes, map, out, at, threads); });
}

// Marks the pixels of a colour picture where any plane is blank: every
// sample 0, alpha 0 included; alpha (when the picture has it) the depth's
// greatest value elsewhere.
template <StoredType T>
void markColourBlanks(const PhysicalPage& page, Image& out, unsigned threads) {
    const PhysicalDecoder<T> decode(page);
    constexpr std::size_t kIn = PhysicalDecoder<T>::kBytes;
    const auto width = static_cast<std::size_t>(page.width);
    const std::size_t sample = static_cast<std::size_t>(out.bits / 8);
    const auto channels = static_cast<std::size_t>(out.channels);
    const std::uint8_t* planes[3] = {page.plane(0).data(), page.plane(1).data(), page.plane(2).data()};
    parallelFor(static_cast<std::size_t>(page.height), threads, [&](std::size_t r, unsigned) {
        std::uint8_t* row = out.row(shownRow(page, r));
        const std::size_t first = r * width * kIn;
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t in = first + x * kIn;
            const bool blank = !isFinite(decode(planes[0] + in)) || !isFinite(decode(planes[1] + in)) ||
                               !isFinite(decode(planes[2] + in));
            std::uint8_t* pixel = row + x * channels * sample;
            if (blank) {
                std::memset(pixel, 0, channels * sample);
            } else if (channels == 4) {
                std::memset(pixel + 3 * sample, 0xFF, sample);
            }
        }
    });
}

}  // namespace

PhysicalPicture physicalPicture(const PhysicalPage& page, std::uint64_t plane, const StretchMode& mode,
                                BlankForm blanks, MemoryBudget* budget, const std::string& what,
                                unsigned threads) {
    PhysicalPicture picture;
    picture.interval = physicalInterval(page, plane, mode, threads);
    const bool alpha = blanks == BlankForm::Alpha && picture.interval.blanks != 0;
    const bool sixteen = !mode.active();
    const int channels = alpha ? 2 : 1;
    const int bits = sixteen ? 16 : 8;
    if (budget != nullptr) {
        picture.image.allocate(page.width, page.height, channels, bits, *budget, what);
    } else {
        picture.image.allocate(page.width, page.height, channels, bits, what);
    }
    const std::uint8_t* bytes = page.plane(plane).data();
    const Transfer transfer = mode.transfer;
    Image& out = picture.image;
    const Placement at{out.rowBytes() / static_cast<std::size_t>(out.width), 0};
    if (sixteen) {
        if (alpha) {
            drawPlane<true, true>(page, bytes, picture.interval, transfer, out, at, threads);
        } else {
            drawPlane<true, false>(page, bytes, picture.interval, transfer, out, at, threads);
        }
    } else if (alpha) {
        drawPlane<false, true>(page, bytes, picture.interval, transfer, out, at, threads);
    } else {
        drawPlane<false, false>(page, bytes, picture.interval, transfer, out, at, threads);
    }
    return picture;
}

PhysicalPicture physicalColourPicture(const PhysicalPage& page, const StretchMode& mode, PlaneStretch planes,
                                      BlankForm blanks, MemoryBudget* budget, const std::string& what,
                                      unsigned threads) {
    if (page.planes != 3) {
        throw std::invalid_argument(what + ": a colour picture is made of three planes, not " +
                                    std::to_string(page.planes));
    }
    std::array<PhysicalInterval, 3> intervals;
    if (planes == PlaneStretch::Linked) {
        // The three planes lie one after the other: as one page three
        // times as tall, their values are the cube's, in file order.
        PhysicalPage all = page;
        all.height = page.height * 3;
        all.planes = 1;
        if (all.planePixels() > std::numeric_limits<std::uint32_t>::max()) {
            throw ToolError(kExitFile, what + ": three planes of " + std::to_string(page.width) + " x " +
                                           std::to_string(page.height) +
                                           " pixels are more than 2^32 - 1 pixels");
        }
        intervals.fill(physicalInterval(all, 0, mode, threads));
    } else {
        for (std::size_t c = 0; c < 3; ++c) intervals[c] = physicalInterval(page, c, mode, threads);
    }
    const bool anyBlank = std::any_of(intervals.begin(), intervals.end(),
                                      [](const PhysicalInterval& i) { return i.blanks != 0; });
    const bool alpha = blanks == BlankForm::Alpha && anyBlank;
    const bool sixteen = !mode.active();
    PhysicalPicture picture;
    picture.interval = intervals[0];
    Image& out = picture.image;
    const int channels = alpha ? 4 : 3;
    const int bits = sixteen ? 16 : 8;
    if (budget != nullptr) {
        out.allocate(page.width, page.height, channels, bits, *budget, what);
    } else {
        out.allocate(page.width, page.height, channels, bits, what);
    }
    const std::size_t sample = static_cast<std::size_t>(bits / 8);
    for (std::size_t c = 0; c < 3; ++c) {
        const Placement at{static_cast<std::size_t>(channels) * sample, c * sample};
        const std::uint8_t* bytes = page.plane(c).data();
        if (sixteen) {
            drawPlane<true, false>(page, bytes, intervals[c], mode.transfer, out, at, threads);
        } else {
            drawPlane<false, false>(page, bytes, intervals[c], mode.transfer, out, at, threads);
        }
    }
    if (anyBlank) {
        withStoredType(page.type, [&](auto t) { markColourBlanks<decltype(t)::value>(page, out, threads); });
    }
    return picture;
}

// What draws one stored row of the plane into a row of the picture: the
// mapper for the page's type, depth and alpha, and the levels it maps by.
struct PhysicalRows::Drawer {
    std::optional<GreyLevels> levels;
    std::function<void(const std::uint8_t* in, std::uint8_t* row)> row;
};

PhysicalRows::PhysicalRows(const PhysicalPage& page, std::uint64_t plane, const StretchMode& mode,
                           BlankForm blanks, unsigned threads)
    : page_(page), bytes_(page.plane(plane).data()), width_(page.width), height_(page.height) {
    interval_ = physicalInterval(page, plane, mode, threads);
    const bool alpha = blanks == BlankForm::Alpha && interval_.blanks != 0;
    const bool sixteen = !mode.active();
    channels_ = alpha ? 2 : 1;
    bits_ = sixteen ? 16 : 8;
    auto drawer = std::make_unique<Drawer>();
    auto make = [&](auto sixteenTag, auto alphaTag) {
        constexpr bool kSixteen = decltype(sixteenTag)::value;
        constexpr bool kAlpha = decltype(alphaTag)::value;
        using Map = PixelMap<kSixteen, kAlpha>;
        Map map;
        if constexpr (kSixteen) {
            map.least = interval_.limits.low;
            map.span = interval_.limits.high - interval_.limits.low;
        } else {
            map.levels = &drawer->levels.emplace(interval_.limits, mode.transfer);
        }
        withStoredType(page.type, [&](auto t) {
            using Mapper = RowMapper<decltype(t)::value, Map>;
            auto mapper = std::make_shared<const Mapper>(page, map, Map::kBytes);
            drawer->row = [mapper](const std::uint8_t* in, std::uint8_t* row) { (*mapper)(in, row); };
        });
    };
    using Yes = std::true_type;
    using No = std::false_type;
    if (sixteen) {
        alpha ? make(Yes{}, Yes{}) : make(Yes{}, No{});
    } else {
        alpha ? make(No{}, Yes{}) : make(No{}, No{});
    }
    drawer_ = std::move(drawer);
}

PhysicalRows::~PhysicalRows() = default;

std::size_t PhysicalRows::rowBytes() const {
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(channels_) *
           static_cast<std::size_t>(bits_ / 8);
}

void PhysicalRows::draw(std::int32_t first, std::int32_t count, std::uint8_t* out) const {
    if (first < 0 || count < 0 || count > height_ - first)
        throw std::out_of_range("rows outside the picture");
    const std::size_t inRow = static_cast<std::size_t>(width_) * page_.bytesPerValue();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t y = first + i;
        const auto stored = static_cast<std::size_t>(page_.topDown ? y : height_ - 1 - y);
        drawer_->row(bytes_ + stored * inRow, out + static_cast<std::size_t>(i) * rowBytes());
    }
}

}  // namespace fitshost
