/*
 * Turns one image header and its data unit into a PhysicalPage: a checked description of the
 * pixels, with the scaling that makes physical values of stored ones. readPhysicalPage validates
 * type, axes, size and scaling cards in turn, and stops at the first problem with a ToolError that
 * starts with the caller's `what`. The page's methods then rely on those checks: plane() cuts the
 * data by the checked sizes, while value() and mayHaveBlanks() pick a decoder for the stored type.
 * The page views the file's bytes without copying them, so they must outlive it.
 */
#include "fitshost/archive/PhysicalValues.hpp"

#include "fitshost/base/Errors.hpp"
#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/archive/HeaderCards.hpp"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace fitshost {
namespace {

// NAXIS999 is also the last axis keyword that fits a card's eight columns.
constexpr std::int32_t kMaxAxes = 999;

// Being noreturn, it lets callers use a pointer or optional straight after the check that refuses
// the bad case.
[[noreturn]] void refuse(const std::string& what, const std::string& why) {
    throw ToolError(kExitFile, what + ": " + why);
}

// The value field of a value card (columns 11-80, "= " in columns 9-10)
// up to its comment, blanks trimmed; nothing for a card without "= ".
std::optional<std::string_view> valueField(const fitsfilter::Card& card) {
    if (card.bytes[8] != '=' || card.bytes[9] != ' ') return std::nullopt;
    std::string_view field(card.bytes + fitsfilter::kValueColumn,
                           fitsfilter::kCardSize - fitsfilter::kValueColumn);
    // A number holds no '/', so the first one can be taken as the start of the comment.
    const std::size_t slash = field.find('/');
    if (slash != std::string_view::npos) field = std::string_view(field.data(), slash);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    // May be empty, for a card with "= " and nothing after it; that differs from no value field at
    // all, and the number readers below turn it down themselves.
    return field;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is a FITS real: [sign] digits [. digits] [exponent], at
// least one digit before the exponent, the exponent E or D (either case)
// with an optional sign and at least one digit.
bool isRealText(std::string_view text) {
    // Accepts "1.", ".5" and "-1.5D+03"; refuses ".", "1E" and "1.0 5". It also keeps out "inf"
    // and "nan", which std::from_chars would take as numbers.
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    for (; i < n && isDigit(text[i]); ++i) ++digits;
    if (i < n && text[i] == '.') {
        for (++i; i < n && isDigit(text[i]); ++i) ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponentDigits = 0;
        for (; i < n && isDigit(text[i]); ++i) ++exponentDigits;
        if (exponentDigits == 0) return false;
    }
    // Anything left over after the number, a blank inside it included, makes the text no real.
    return i == n;
}

std::string shownValue(const fitsfilter::Card& card) {
    const std::optional<std::string_view> field = valueField(card);
    return std::string(keywordOf(card)) + (field ? " = " + std::string(*field) : " (no value)");
}

std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
    return p;
}

}  // namespace

std::optional<double> cardReal(const fitsfilter::Card& card) {
    const std::optional<std::string_view> field = valueField(card);
    if (!field || !isRealText(*field)) return std::nullopt;
    // A bounded copy: from_chars takes neither a leading '+' nor D.
    char text[fitsfilter::kCardSize];
    std::size_t n = 0;
    for (const char c : *field) {
        // Only the leading sign is dropped; a '+' in the exponent comes when n is above 0 and
        // stays, as from_chars accepts it there. "+1.5D+03" is copied as "1.5E+03" and reads as
        // 1500. The field has at most 70 characters, so the copy fits.
        if (n == 0 && c == '+') continue;
        text[n++] = c == 'D' || c == 'd' ? 'E' : c;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text, text + n, value, std::chars_format::general);
    if (ec != std::errc() || end != text + n || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> cardInteger64(const fitsfilter::Card& card) {
    std::optional<std::string_view> field = valueField(card);
    if (!field) return std::nullopt;
    std::string_view text = *field;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || (text.front() != '-' && !isDigit(text.front()))) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field has to be used up: "5.0" stops at the point and gives nothing, as does a
    // number beyond 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::size_t PhysicalPage::bytesPerValue() const {
    // The sign of BITPIX only tells reals from integers: 16 gives 2 bytes, -64 gives 8.
    return static_cast<std::size_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
}

std::span<const std::uint8_t> PhysicalPage::plane(std::uint64_t p) const {
    // Planes count from 0, so p equal to `planes` is already outside.
    if (p >= planes) throw std::out_of_range("plane " + std::to_string(p) + " of " + std::to_string(planes));
    // A plane of 5000 pixels of 2 bytes takes 10000 bytes, so plane 2 starts at byte 20000 of the
    // data.
    const std::size_t bytes = static_cast<std::size_t>(planePixels()) * bytesPerValue();
    return data.subspan(static_cast<std::size_t>(p) * bytes, bytes);
}

// Answers from the type and the scaling alone, without reading a pixel, so true means that blanks
// are possible, not that there are any.
bool PhysicalPage::mayHaveBlanks() const {
    return withStoredType(type, [&](auto t) {
        constexpr StoredType T = decltype(t)::value;
        using Decoder = PhysicalDecoder<T>;
        if constexpr (!Decoder::kInteger) {
            return true;
        } else {
            using Stored = typename Decoder::Stored;
            if (Decoder(*this).hasBlank) return true;
            // double(s) * scale + zero is monotonic in s: the extremes of the
            // type bound every value.
            const double low = static_cast<double>(std::numeric_limits<Stored>::min()) * scale + zero;
            // For 16-bit integers with scale 1 and zero 32768, the two ends are 0 and 65535. A
            // negative scale swaps them, which does no harm as both are tested.
            const double high = static_cast<double>(std::numeric_limits<Stored>::max()) * scale + zero;
            return isBlankValue(low) || isBlankValue(high);
        }
    });
}

double PhysicalPage::value(std::uint64_t p, std::uint64_t index) const {
    // plane() checks p, but nothing here checks `index`: the caller keeps it below the plane's
    // pixel count.
    const std::uint8_t* at = plane(p).data() + static_cast<std::size_t>(index) * bytesPerValue();
    return withStoredType(type, [&](auto t) { return PhysicalDecoder<decltype(t)::value>(*this)(at); });
}

PhysicalPage readPhysicalPage(std::span<const std::uint8_t> file, const std::string& what) {
    return readPhysicalPage(file, 0, what);
}

PhysicalPage readPhysicalPage(std::span<const std::uint8_t> file, std::uint64_t headerOffset,
                              const std::string& what) {
    std::uint64_t dataOffset = 0;
    const std::optional<HeaderCards> header =
        readHeaderCards(memoryReader(file), file.size(), headerOffset, dataOffset);
    if (!header) refuse(what, "the header has no END card: the file is truncated");
    // Offset 0 stands for the primary header, which has to say SIMPLE = T; a header at any other
    // offset has to be an IMAGE extension.
    if (headerOffset == 0 ? !header->isTrue("SIMPLE") : header->text("XTENSION") != "IMAGE") {
        refuse(what, headerOffset == 0 ? "not a FITS image: the header has no SIMPLE = T"
                                       : "not a FITS image: the header is no XTENSION = 'IMAGE'");
    }

    auto required = [&](std::string_view keyword) {
        const auto* card = header->find(keyword);
        if (card == nullptr) refuse(what, "the header has no " + std::string(keyword) + " card");
        return fitsfilter::cardInteger(*card);
    };
    PhysicalPage page;
    page.bitpix = required("BITPIX");
    // Settles the type before any size is worked out: past this switch BITPIX is one of six
    // values, so bytesPerValue() is a whole number from 1 to 8.
    switch (page.bitpix) {
        case 8: page.type = StoredType::UInt8; break;
        case 16: page.type = StoredType::Int16; break;
        case 32: page.type = StoredType::Int32; break;
        case 64: page.type = StoredType::Int64; break;
        case -32: page.type = StoredType::Float32; break;
        case -64: page.type = StoredType::Float64; break;
        default: refuse(what, "BITPIX = " + std::to_string(page.bitpix) + " is not a FITS image type");
    }
    const std::int32_t naxis = required("NAXIS");
    if (naxis < 1) refuse(what, "NAXIS = " + std::to_string(naxis) + ": the header holds no image");
    if (naxis > kMaxAxes) refuse(what, "NAXIS = " + std::to_string(naxis) + " is more than 999 axes");

    std::uint64_t pixels = 1;
    // Starting from 1 lets a 1-D image pass as a single row in a single plane.
    page.height = 1;
    page.planes = 1;
    for (std::int32_t n = 1; n <= naxis; ++n) {
        const std::string keyword = "NAXIS" + std::to_string(n);
        const std::int32_t length = required(keyword);
        if (length < 0) refuse(what, keyword + " = " + std::to_string(length) + " is negative");
        // With zero refused, the product never shrinks from one axis to the next, so passing the
        // file's size once is enough to refuse.
        if (length == 0) refuse(what, keyword + " = 0: the image has no pixels");
        if (n == 1) page.width = length;
        if (n == 2) page.height = length;
        const std::optional<std::uint64_t> grown = product(pixels, static_cast<std::uint64_t>(length));
        // More pixels than the file has bytes cannot lie in it; stopping
        // there also keeps the product of up to 999 axes from overflowing.
        if (!grown || *grown > file.size()) {
            refuse(what, keyword + " = " + std::to_string(length) + ": more pixels than the file's " +
                             std::to_string(file.size()) + " bytes can hold: the file is truncated");
        }
        // Axes from the third on are flattened into one count: 100 x 50 x 3 x 2 gives 6 planes.
        // This cannot overflow, since the planes are at most the pixels just checked against the
        // file's size.
        if (n >= 3) page.planes *= static_cast<std::uint64_t>(length);
        pixels = *grown;
    }
    if (page.planePixels() > std::numeric_limits<std::uint32_t>::max()) {
        refuse(what, "a plane of " + std::to_string(page.width) + " x " + std::to_string(page.height) +
                         " pixels is more than 2^32 - 1 pixels");
    }
    const std::uint64_t dataBytes = pixels * page.bytesPerValue();  // pixels <= file size: no overflow
    // The offset is compared first so that the subtraction cannot wrap. It can lie past the end
    // because it is rounded up to a whole block: a file of 2000 bytes with its END inside gives
    // 2880.
    if (dataOffset > file.size() || dataBytes > file.size() - dataOffset) {
        refuse(what, "the data unit needs " + std::to_string(dataBytes) +
                         " bytes after the header, the file has " +
                         std::to_string(dataOffset > file.size() ? 0 : file.size() - dataOffset) +
                         ": the file is truncated");
    }
    // Holds exactly the declared pixels, without the padding after them.
    page.data = file.subspan(static_cast<std::size_t>(dataOffset), static_cast<std::size_t>(dataBytes));

    // The fallback serves only a missing card; one that is present but unreadable is refused,
    // since using the default would silently change the pixel values.
    auto real = [&](std::string_view keyword, double fallback) {
        const auto* card = header->find(keyword);
        if (card == nullptr) return fallback;
        const std::optional<double> value = cardReal(*card);
        if (!value) refuse(what, shownValue(*card) + " is not a finite real number");
        return *value;
    };
    page.topDown = isTopDown(*header);
    page.file = file;
    page.headerOffset = headerOffset;
    page.scale = real("BSCALE", 1.0);
    page.zero = real("BZERO", 0.0);
    // BLANK is read only for integer types; with a floating-point BITPIX the card is ignored, even
    // when malformed.
    if (page.bitpix > 0) {
        if (const auto* card = header->find("BLANK")) {
            page.blank = cardInteger64(*card);
            if (!page.blank) refuse(what, shownValue(*card) + " is not a 64-bit integer");
        }
    }
    return page;
}

}  // namespace fitshost
