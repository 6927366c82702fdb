#include "fitshost/view/Demosaic.hpp"

#include "fitshost/base/WorkerPool.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace fitshost {
namespace {

struct PatternInfo {
    BayerPattern pattern;
    const char* name;
    std::array<std::array<int, 2>, 2> cell;  // [y][x]
};

constexpr std::array<PatternInfo, 4> kPatterns{{
    {BayerPattern::Rggb, "RGGB", {{{kRed, kGreen}, {kGreen, kBlue}}}},
    {BayerPattern::Bggr, "BGGR", {{{kBlue, kGreen}, {kGreen, kRed}}}},
    {BayerPattern::Grbg, "GRBG", {{{kGreen, kRed}, {kBlue, kGreen}}}},
    {BayerPattern::Gbrg, "GBRG", {{{kGreen, kBlue}, {kRed, kGreen}}}},
}};

const PatternInfo& infoOf(BayerPattern pattern) { return kPatterns[static_cast<std::size_t>(pattern)]; }

// The pattern whose cell is `cell`; every shift or flip of a Bayer cell is
// one of the four.
BayerPattern patternOf(const std::array<std::array<int, 2>, 2>& cell) {
    for (const PatternInfo& info : kPatterns) {
        if (info.cell == cell) return info.pattern;
    }
    throw std::logic_error("not a Bayer cell");
}

// ---- Kernels -----------------------------------------------------------------

// The four kernels at sixteen times their weights (so that the integer
// paths stay in integers), from the centre sample c, the sums of its
// neighbours at distance 1 (ns above and below, ew left and right) and 2
// (ns2, ew2), and of its four diagonal neighbours:
//
//   G at R or B        8c + 4(ns + ew) - 2(ns2 + ew2)
//   at G, the colour
//     left and right  10c + 8ew - 2ew2 + ns2 - 2diag
//     above and below 10c + 8ns - 2ns2 + ew2 - 2diag
//   B at R, R at B    12c - 3(ns2 + ew2) + 4diag
//
// Each is the bilinear mean of the target colour plus the gain times the
// centre's Laplacian; each sums to 16.
//
// The mosaic's rows are read widened into padded rows of `Wide` with two
// mirrored samples at each end, so that the loops need no bounds checks.
template <class T>
struct Traits {
    using Wide = int32_t;
    static constexpr Wide kMax = std::numeric_limits<T>::max();
    static T narrow(Wide sixteenths) {
        const Wide v = (sixteenths + 8) >> 4;
        return static_cast<T>(std::clamp<Wide>(v, 0, kMax));
    }
};

template <>
struct Traits<float> {
    using Wide = float;
    static float narrow(float sixteenths) { return sixteenths * 0.0625f; }
};

constexpr int32_t kPad = 2;

// The kernels' values along one row, for every x: `at` (G at R or B),
// `across` and `along` (the colours left and right, and above and below,
// at G), `diagonal` (B at R, R at B). Each output row's pixels need only
// two of the four, but computing all four everywhere keeps the loop
// straight and vectorised, which costs less than choosing per pixel.
template <class T>
void kernelRow(const std::array<const typename Traits<T>::Wide*, 5>& rows, int32_t width, T* at, T* across,
               T* along, T* diagonal) {
    using W = typename Traits<T>::Wide;
    const W* up2 = rows[0];
    const W* up1 = rows[1];
    const W* mid = rows[2];
    const W* down1 = rows[3];
    const W* down2 = rows[4];
    for (int32_t x = 0; x < width; ++x) {
        const W c = mid[x];
        const W ns = up1[x] + down1[x];
        const W ew = mid[x - 1] + mid[x + 1];
        const W ns2 = up2[x] + down2[x];
        const W ew2 = mid[x - 2] + mid[x + 2];
        const W diag = (up1[x - 1] + up1[x + 1]) + (down1[x - 1] + down1[x + 1]);
        const W c2 = c + c;
        at[x] = Traits<T>::narrow(4 * (c2 + ns + ew) - 2 * (ns2 + ew2));
        across[x] = Traits<T>::narrow(5 * c2 + 8 * ew - 2 * ew2 + ns2 - 2 * diag);
        along[x] = Traits<T>::narrow(5 * c2 + 8 * ns - 2 * ns2 + ew2 - 2 * diag);
        diagonal[x] = Traits<T>::narrow(6 * c2 - 3 * (ns2 + ew2) + 4 * diag);
    }
}

// One output row from the centre row (widened, so exactly the samples)
// and the kernels' rows. `Own` is the channel of the row's other colour
// than green (red or blue), `GreenX` the parity of the row's green pixels:
// at green, `Own` comes from across and the third colour from along; at the
// other pixels green comes from `at` and the third colour from the
// diagonals.
template <class T, int Own, int GreenX>
void interleaveRow(const typename Traits<T>::Wide* centre, const T* at, const T* across, const T* along,
                   const T* diagonal, int32_t width, T* out) {
    constexpr int kThird = 2 - Own;
    auto pixel = [&](int32_t x, bool green) {
        T* o = out + 3 * static_cast<std::size_t>(x);
        if (green) {
            o[Own] = across[x];
            o[kGreen] = static_cast<T>(centre[x]);
            o[kThird] = along[x];
        } else {
            o[Own] = static_cast<T>(centre[x]);
            o[kGreen] = at[x];
            o[kThird] = diagonal[x];
        }
    };
    int32_t x = 0;
    for (; x + 1 < width; x += 2) {
        pixel(x, GreenX == 0);
        pixel(x + 1, GreenX == 1);
    }
    if (x < width) pixel(x, GreenX == 0);
}

template <class T>
using InterleaveFn = void (*)(const typename Traits<T>::Wide*, const T*, const T*, const T*, const T*,
                              int32_t, T*);

template <class T>
InterleaveFn<T> interleaverFor(int own, int greenX) {
    if (own == kRed) return greenX == 0 ? interleaveRow<T, kRed, 0> : interleaveRow<T, kRed, 1>;
    return greenX == 0 ? interleaveRow<T, kBlue, 0> : interleaveRow<T, kBlue, 1>;
}

// ---- Blanks ------------------------------------------------------------------

// The mean of the valid samples; NaN when none is.
float meanOfValid(std::initializer_list<float> samples) {
    float sum = 0;
    int count = 0;
    for (const float v : samples) {
        if (!std::isnan(v)) {
            sum += v;
            ++count;
        }
    }
    return count == 0 ? std::numeric_limits<float>::quiet_NaN() : sum / static_cast<float>(count);
}

// Redoes, in a row whose 5 x 5 neighbourhoods hold a blank, every colour
// that a blank made NaN: the mean of the valid nearest samples of that
// colour. A blank centre stays blank in all three.
void repairBlanks(const std::array<const float*, 5>& rows, int32_t width, int own, int greenX, float* out) {
    const float* up1 = rows[1];
    const float* mid = rows[2];
    const float* down1 = rows[3];
    const int third = 2 - own;
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (int32_t x = 0; x < width; ++x) {
        float* o = out + 3 * static_cast<std::size_t>(x);
        if (std::isnan(mid[x])) {
            o[0] = o[1] = o[2] = kNaN;
            continue;
        }
        const bool green = (x & 1) == greenX;
        const int first = green ? own : kGreen;
        if (std::isnan(o[first])) {
            o[first] = green ? meanOfValid({mid[x - 1], mid[x + 1]})
                             : meanOfValid({up1[x], down1[x], mid[x - 1], mid[x + 1]});
        }
        if (std::isnan(o[third])) {
            o[third] = green ? meanOfValid({up1[x], down1[x]})
                             : meanOfValid({up1[x - 1], up1[x + 1], down1[x - 1], down1[x + 1]});
        }
    }
}

template <class W>
bool anyBlank(const W* row, int32_t width) {
    if constexpr (std::is_floating_point_v<W>) {
        bool blank = false;
        for (int32_t x = 0; x < width; ++x) blank |= std::isnan(row[x]);
        return blank;
    } else {
        (void)row;
        (void)width;
        return false;
    }
}

// ---- Rows and parts ------------------------------------------------------------

// Index i of a line of n >= 2 samples mirrored about its ends without
// repeating them (..., 2, 1, 0, 1, 2, ..., n - 2, n - 1, n - 2, ...), which
// keeps i's parity.
int64_t mirror(int64_t i, int64_t n) {
    const int64_t period = 2 * (n - 1);
    int64_t m = i % period;
    if (m < 0) m += period;
    return m < n ? m : period - m;
}

// The picture and its result as bytes, with strides in bytes: samples of
// T are read and written whole (memcpy), never through a cast of the
// caller's buffers, which may be bitmaps of bytes.
template <class T>
struct Mosaic {
    const uint8_t* data;
    std::size_t stride;
    int32_t width;
    int32_t height;
    BayerPattern pattern;
    uint8_t* rgb;
    std::size_t rgbStride;
};

// The five padded rows around the output row, each mosaic row widened and
// padded once per part: row r (which may lie outside the picture, then
// mirrored) lives in slot (r + kPad) mod 5.
template <class T>
class RowRing {
public:
    using W = typename Traits<T>::Wide;

    explicit RowRing(const Mosaic<T>& m)
        : m_(m), padded_(static_cast<std::size_t>(m.width) + 2 * kPad), storage_(5 * padded_) {
        held_.fill(std::numeric_limits<int32_t>::min());  // no row yet
    }

    // The rows y - 2 .. y + 2, each pointing at its sample x = 0.
    std::array<const W*, 5> around(int32_t y, bool& blank) {
        std::array<const W*, 5> rows{};
        blank = false;
        for (int d = -kPad; d <= kPad; ++d) {
            const int32_t r = y + d;
            const auto slot = static_cast<std::size_t>((r + kPad) % 5);
            if (held_[slot] != r) load(slot, r);
            rows[static_cast<std::size_t>(d + kPad)] = storage_.data() + slot * padded_ + kPad;
            blank |= blank_[slot];
        }
        return rows;
    }

private:
    void load(std::size_t slot, int32_t r) {
        const uint8_t* source = m_.data + static_cast<std::size_t>(mirror(r, m_.height)) * m_.stride;
        W* row = storage_.data() + slot * padded_ + kPad;
        for (int32_t x = 0; x < m_.width; ++x) {
            T v;
            std::memcpy(&v, source + sizeof(T) * static_cast<std::size_t>(x), sizeof(T));
            row[x] = static_cast<W>(v);
        }
        for (int32_t k = 1; k <= kPad; ++k) {
            row[-k] = row[mirror(-k, m_.width)];
            row[m_.width - 1 + k] = row[mirror(m_.width - 1 + k, m_.width)];
        }
        held_[slot] = r;
        blank_[slot] = anyBlank(row, m_.width);
    }

    const Mosaic<T>& m_;
    std::size_t padded_;
    std::vector<W> storage_;
    std::array<int32_t, 5> held_{};  // the row each slot holds
    std::array<bool, 5> blank_{};
};

// Rows [first, end) of the picture.
template <class T>
void demosaicRows(const Mosaic<T>& m, int32_t first, int32_t end) {
    const auto width = static_cast<std::size_t>(m.width);
    RowRing<T> ring(m);
    std::vector<T> kernels(4 * width);
    std::vector<T> line(3 * width);
    T* at = kernels.data();
    T* across = at + width;
    T* along = across + width;
    T* diagonal = along + width;
    const PatternInfo& info = infoOf(m.pattern);
    for (int32_t y = first; y < end; ++y) {
        const auto& cell = info.cell[static_cast<std::size_t>(y & 1)];
        const int greenX = cell[0] == kGreen ? 0 : 1;
        const int own = cell[static_cast<std::size_t>(1 - greenX)];
        bool blank = false;
        const auto rows = ring.around(y, blank);
        kernelRow<T>(rows, m.width, at, across, along, diagonal);
        interleaverFor<T>(own, greenX)(rows[kPad], at, across, along, diagonal, m.width, line.data());
        if constexpr (std::is_floating_point_v<T>) {
            if (blank) repairBlanks(rows, m.width, own, greenX, line.data());
        }
        std::memcpy(m.rgb + static_cast<std::size_t>(y) * m.rgbStride, line.data(), line.size() * sizeof(T));
    }
}

// A line of pixels has no neighbours across it: grey at each pixel's own
// value.
template <class T>
void greyRows(const Mosaic<T>& m) {
    for (int32_t y = 0; y < m.height; ++y) {
        const uint8_t* in = m.data + static_cast<std::size_t>(y) * m.stride;
        uint8_t* out = m.rgb + static_cast<std::size_t>(y) * m.rgbStride;
        for (std::size_t x = 0; x < static_cast<std::size_t>(m.width); ++x) {
            for (std::size_t c = 0; c < 3; ++c)
                std::memcpy(out + sizeof(T) * (3 * x + c), in + sizeof(T) * x, sizeof(T));
        }
    }
}

// Rows a part takes: enough that the four rows each part reads beyond its
// own cost little, few enough that the cores share the picture evenly.
constexpr int32_t kMinPartRows = 16;
constexpr unsigned kPartsPerThread = 4;

// Strides in samples of T, as the public functions take them.
template <class T>
void run(const uint8_t* mosaic, std::size_t stride, int32_t width, int32_t height, BayerPattern pattern,
         uint8_t* rgb, std::size_t rgbStride, unsigned threads) {
    if (width < 0 || height < 0) throw std::invalid_argument("demosaic: a negative size");
    if (width == 0 || height == 0) return;
    if (mosaic == nullptr || rgb == nullptr) throw std::invalid_argument("demosaic: no samples");
    if (stride < static_cast<std::size_t>(width) || rgbStride / 3 < static_cast<std::size_t>(width)) {
        throw std::invalid_argument("demosaic: a row stride is shorter than a row");
    }
    const Mosaic<T> m{mosaic, stride * sizeof(T), width, height, pattern, rgb, rgbStride * sizeof(T)};
    if (width == 1 || height == 1) {
        greyRows<T>(m);
        return;
    }
    const unsigned used = threads != 0 ? threads : coreCount();
    const auto byRows = static_cast<std::size_t>((height + kMinPartRows - 1) / kMinPartRows);
    const std::size_t parts =
        used == 1 ? 1 : std::min<std::size_t>(byRows, std::size_t{used} * kPartsPerThread);
    const auto rowsPerPart = static_cast<int32_t>((static_cast<std::size_t>(height) + parts - 1) / parts);
    parallelFor(parts, used, [&](std::size_t part, unsigned) {
        const int32_t first = static_cast<int32_t>(part) * rowsPerPart;
        demosaicRows<T>(m, first, std::min(height, first + rowsPerPart));
    });
}

}  // namespace

std::optional<BayerPattern> parseBayerPattern(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    std::string upper(text);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const PatternInfo& info : kPatterns) {
        if (upper == info.name) return info.pattern;
    }
    return std::nullopt;
}

const char* bayerPatternName(BayerPattern pattern) { return infoOf(pattern).name; }

int bayerColour(BayerPattern pattern, int64_t x, int64_t y) {
    return infoOf(pattern).cell[static_cast<std::size_t>(y & 1)][static_cast<std::size_t>(x & 1)];
}

std::optional<MosaicLayout> mosaicLayoutOf(const HeaderCards& header) {
    const std::optional<BayerPattern> pattern = parseBayerPattern(header.text("BAYERPAT"));
    if (!pattern) return std::nullopt;
    MosaicLayout layout;
    layout.pattern = *pattern;
    layout.xOffset = header.integer("XBAYROFF").value_or(0);
    layout.yOffset = header.integer("YBAYROFF").value_or(0);
    std::string order = header.text("ROWORDER");
    for (char& ch : order) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    layout.rowOrder = order == "TOP-DOWN" ? RowOrder::TopDown : RowOrder::BottomUp;
    return layout;
}

BayerPattern shownPattern(const MosaicLayout& layout, int32_t height) {
    std::array<std::array<int, 2>, 2> cell{};
    for (int64_t y = 0; y < 2; ++y) {
        // The stored row shown as row y.
        const int64_t stored = layout.rowOrder == RowOrder::TopDown ? y : int64_t{height} - 1 - y;
        for (int64_t x = 0; x < 2; ++x) {
            cell[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                bayerColour(layout.pattern, x + layout.xOffset, stored + layout.yOffset);
        }
    }
    return patternOf(cell);
}

// The typed buffers are passed on as bytes, which may alias any object.
void demosaic(const uint8_t* mosaic, std::size_t stride, int32_t width, int32_t height, BayerPattern pattern,
              uint8_t* rgb, std::size_t rgbStride, unsigned threads) {
    run<uint8_t>(mosaic, stride, width, height, pattern, rgb, rgbStride, threads);
}

void demosaic(const uint16_t* mosaic, std::size_t stride, int32_t width, int32_t height, BayerPattern pattern,
              uint16_t* rgb, std::size_t rgbStride, unsigned threads) {
    run<uint16_t>(reinterpret_cast<const uint8_t*>(mosaic), stride, width, height, pattern,
                  reinterpret_cast<uint8_t*>(rgb), rgbStride, threads);
}

void demosaic(const float* mosaic, std::size_t stride, int32_t width, int32_t height, BayerPattern pattern,
              float* rgb, std::size_t rgbStride, unsigned threads) {
    run<float>(reinterpret_cast<const uint8_t*>(mosaic), stride, width, height, pattern,
               reinterpret_cast<uint8_t*>(rgb), rgbStride, threads);
}

Image demosaicImage(const Image& mosaic, BayerPattern pattern, MemoryBudget* budget, const std::string& what,
                    unsigned threads) {
    if (mosaic.channels != 1 || (mosaic.bits != 8 && mosaic.bits != 16)) {
        throw std::invalid_argument("demosaic: the mosaic is not an 8- or 16-bit grey picture");
    }
    Image out;
    if (budget != nullptr) {
        out.allocate(mosaic.width, mosaic.height, 3, mosaic.bits, *budget, what);
    } else {
        out.allocate(mosaic.width, mosaic.height, 3, mosaic.bits, what);
    }
    const auto width = static_cast<std::size_t>(mosaic.width);
    if (mosaic.bits == 8) {
        run<uint8_t>(mosaic.data.data(), width, mosaic.width, mosaic.height, pattern, out.data.data(),
                     3 * width, threads);
    } else {
        run<uint16_t>(mosaic.data.data(), width, mosaic.width, mosaic.height, pattern, out.data.data(),
                      3 * width, threads);
    }
    return out;
}

}  // namespace fitshost
