// The physical values of a FITS image: BSCALE x stored + BZERO, read
// straight from the bytes of a single-image file held in memory, for the
// pages the filter cannot deliver faithfully (floating point, 64-bit
// integers, scaled integers).
//
// Blank pixels: an integer pixel equal to BLANK, and every pixel whose
// physical value is not finite (NaN, and also +-Inf, which no display
// scale can place). The value functions here give NaN for a BLANK pixel,
// so that "not finite" is the one test of a blank downstream.
//
// Physical values are computed in double precision as
// double(stored) * BSCALE + BZERO, a product and a sum each rounded, so
// that they are the values a numerical array of float64 holds for the
// same page.
#pragma once

#include "Common/io/Card.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace fitshost {

// How a pixel is stored: BITPIX 8, 16, 32, 64, -32 and -64.
enum class StoredType : std::uint8_t { UInt8, Int16, Int32, Int64, Float32, Float64 };

// One image of a single-image FITS file: its shape, its scaling and where
// its data unit lies in the file's bytes (which must outlive it).
struct PhysicalPage {
    StoredType type = StoredType::UInt8;
    int bitpix = 8;
    std::int32_t width = 0;              // NAXIS1
    std::int32_t height = 0;             // NAXIS2 (1 when NAXIS = 1)
    std::uint64_t planes = 1;            // the product of NAXIS3 ... NAXISn
    double scale = 1.0;                  // BSCALE
    double zero = 0.0;                   // BZERO
    std::optional<std::int64_t> blank;   // BLANK, integer pages only
    std::span<const std::uint8_t> data;  // every plane, file order, padding excluded
    bool topDown = false;                // ROWORDER = 'TOP-DOWN': the file's first row is shown on top
    std::span<const std::uint8_t> file;  // the file the page was read from, for its other cards
    std::uint64_t headerOffset = 0;      // where the page's header starts in `file`

    [[nodiscard]] std::size_t bytesPerValue() const;
    [[nodiscard]] std::uint64_t planePixels() const {
        return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    }
    // The bytes of plane p, its file's first row first; throws
    // std::out_of_range unless p < planes.
    [[nodiscard]] std::span<const std::uint8_t> plane(std::uint64_t p) const;
    // False only when no pixel can be blank: an integer page without BLANK
    // whose every stored value has a finite physical value.
    [[nodiscard]] bool mayHaveBlanks() const;
    // The physical value of pixel `index` (file order) of plane p; NaN for
    // a BLANK pixel. For tests and single pixels, not for whole pages.
    [[nodiscard]] double value(std::uint64_t p, std::uint64_t index) const;
};

// The page of a single-image FITS file held in memory: its first header
// (SIMPLE = T, BITPIX, NAXIS, NAXISn, and BSCALE, BZERO, BLANK when given)
// and the data unit after it. NAXIS is 1 to 999, every NAXISn positive,
// a plane at most 2^32 - 1 pixels; BSCALE and BZERO are finite reals (a
// D exponent is taken as E); BLANK is an integer and read only when BITPIX
// is positive. Throws ToolError (kExitFile) whose message starts with
// `what` and names the card that is missing or malformed, or says that the
// file is truncated when the data unit does not lie within it. Padding of
// the last block is not required.
[[nodiscard]] PhysicalPage readPhysicalPage(std::span<const std::uint8_t> file, const std::string& what);
// The same for the image extension (XTENSION = 'IMAGE') whose header
// starts at `headerOffset` of a file of several units; offset 0 is the
// primary, as above.
[[nodiscard]] PhysicalPage readPhysicalPage(std::span<const std::uint8_t> file, std::uint64_t headerOffset,
                                            const std::string& what);

// A card's value as a FITS real (or integer): an optional sign, digits
// with an optional point, an optional exponent with E or D, the field
// ending in blanks or a comment. Nothing for any other value, a card
// without "= " in columns 9-10, or a value that is not finite as a double.
[[nodiscard]] std::optional<double> cardReal(const fitsfilter::Card& card);

// A card's value as a 64-bit integer, on the same terms; nothing for a
// value outside the 64-bit range.
[[nodiscard]] std::optional<std::int64_t> cardInteger64(const fitsfilter::Card& card);

// Whether a physical value is a blank (NaN or infinite).
[[nodiscard]] inline bool isBlankValue(double v) { return !(std::fabs(v) <= DBL_MAX); }

// ---- Reading stored values ----------------------------------------------------

inline std::uint16_t loadBe16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
    return v;
}
inline std::uint32_t loadBe32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}
inline std::uint64_t loadBe64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The stored value type of a StoredType.
template <StoredType T>
struct StoredTraits;
template <>
struct StoredTraits<StoredType::UInt8> {
    using Value = std::uint8_t;
    static Value load(const std::uint8_t* p) { return *p; }
};
template <>
struct StoredTraits<StoredType::Int16> {
    using Value = std::int16_t;
    static Value load(const std::uint8_t* p) { return static_cast<Value>(loadBe16(p)); }
};
template <>
struct StoredTraits<StoredType::Int32> {
    using Value = std::int32_t;
    static Value load(const std::uint8_t* p) { return static_cast<Value>(loadBe32(p)); }
};
template <>
struct StoredTraits<StoredType::Int64> {
    using Value = std::int64_t;
    static Value load(const std::uint8_t* p) { return static_cast<Value>(loadBe64(p)); }
};
template <>
struct StoredTraits<StoredType::Float32> {
    using Value = float;
    static Value load(const std::uint8_t* p) { return std::bit_cast<float>(loadBe32(p)); }
};
template <>
struct StoredTraits<StoredType::Float64> {
    using Value = double;
    static Value load(const std::uint8_t* p) { return std::bit_cast<double>(loadBe64(p)); }
};

// The physical value of one stored pixel of type T, NaN for BLANK: small
// enough to inline into the page loops, which it leaves vectorisable.
template <StoredType T>
struct PhysicalDecoder {
    using Stored = typename StoredTraits<T>::Value;
    static constexpr std::size_t kBytes = sizeof(Stored);
    static constexpr bool kInteger = std::is_integral_v<Stored>;

    double scale = 1.0;
    double zero = 0.0;
    bool hasBlank = false;
    Stored blank = 0;

    explicit PhysicalDecoder(const PhysicalPage& page) : scale(page.scale), zero(page.zero) {
        if constexpr (kInteger) {
            // A BLANK outside the stored type's range matches no pixel.
            if (page.blank && *page.blank >= std::numeric_limits<Stored>::min() &&
                *page.blank <= std::numeric_limits<Stored>::max()) {
                hasBlank = true;
                blank = static_cast<Stored>(*page.blank);
            }
        }
    }

    [[nodiscard]] double operator()(const std::uint8_t* p) const {
        const Stored s = StoredTraits<T>::load(p);
        const double v = static_cast<double>(s) * scale + zero;
        if constexpr (kInteger) {
            return hasBlank && s == blank ? std::numeric_limits<double>::quiet_NaN() : v;
        } else {
            return v;
        }
    }
};

// Calls f(std::integral_constant<StoredType, T>{}) for the page's type.
template <class F>
decltype(auto) withStoredType(StoredType type, F&& f) {
    switch (type) {
        case StoredType::UInt8: return f(std::integral_constant<StoredType, StoredType::UInt8>{});
        case StoredType::Int16: return f(std::integral_constant<StoredType, StoredType::Int16>{});
        case StoredType::Int32: return f(std::integral_constant<StoredType, StoredType::Int32>{});
        case StoredType::Int64: return f(std::integral_constant<StoredType, StoredType::Int64>{});
        case StoredType::Float32: return f(std::integral_constant<StoredType, StoredType::Float32>{});
        case StoredType::Float64: break;
    }
    return f(std::integral_constant<StoredType, StoredType::Float64>{});
}

}  // namespace fitshost
