// Builds FITS bytes in code for tests: cards in fixed format, blocks padded
// to 2880 bytes, big-endian samples.
//
//     auto bytes = fits::Builder()
//                      .card("SIMPLE", true).card("BITPIX", 16).card("NAXIS", 2)
//                      .card("NAXIS1", 3).card("NAXIS2", 2).end()
//                      .samples(16, {1, 2, 3, -4, 5, 6}).padData()
//                      .bytes();
//
// or simply fits::simpleImage(16, 3, 2, {1, 2, 3, -4, 5, 6}). A file with
// extensions is fits::join({fits::simpleImage(..., true),
// fits::imageExtension(...), fits::binTableExtension(...)}); a cube is
// fits::imageHdu(true, 8, {w, h, planes}, samples).
#ifndef FITSFILTER_TESTS_SUPPORT_FITSBUILDER_H
#define FITSFILTER_TESTS_SUPPORT_FITSBUILDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace fits {

inline constexpr std::size_t kCardBytes = 80;
inline constexpr std::size_t kBlockBytes = 2880;

class Builder {
public:
    // Integer value right-justified to end in column 30, as fixed format
    // asks; an optional comment follows " / ".
    Builder& card(std::string_view keyword, std::int64_t value, std::string_view comment = {}) {
        return valueCard(keyword, rightJustified(std::to_string(value)), comment);
    }
    Builder& card(std::string_view keyword, int value, std::string_view comment = {}) {
        return card(keyword, static_cast<std::int64_t>(value), comment);
    }
    // Logical value T or F in column 30.
    Builder& card(std::string_view keyword, bool value, std::string_view comment = {}) {
        return valueCard(keyword, rightJustified(value ? "T" : "F"), comment);
    }
    // Value text as given: a quoted string ("'IMAGE   '") starts in column
    // 11; anything else (a number or logical written by hand) is
    // right-justified to column 30.
    Builder& card(std::string_view keyword, std::string_view value, std::string_view comment = {}) {
        std::string text(value);
        return valueCard(keyword, !text.empty() && text[0] == '\'' ? text : rightJustified(text), comment);
    }
    Builder& card(std::string_view keyword, const char* value, std::string_view comment = {}) {
        return card(keyword, std::string_view(value), comment);
    }
    // Exactly 80 bytes: the text cut or padded with blanks.
    Builder& rawCard(std::string_view text) {
        std::string out(text.substr(0, kCardBytes));
        out.resize(kCardBytes, ' ');
        append(out);
        return *this;
    }
    // The END card, then blanks to the end of the block.
    Builder& end() {
        rawCard("END");
        return padHeader();
    }
    Builder& padHeader() { return pad(' '); }
    Builder& padData() { return pad('\0'); }

    Builder& data(const std::vector<std::uint8_t>& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Builder& data(std::string_view bytes) {
        append(bytes);
        return *this;
    }
    Builder& be16(std::int32_t value) { return bigEndian(static_cast<std::uint64_t>(value), 2); }
    Builder& be32(std::int64_t value) { return bigEndian(static_cast<std::uint64_t>(value), 4); }
    // Each sample in |bitpix| / 8 big-endian bytes (two's complement, cut
    // to that width).
    Builder& samples(int bitpix, const std::vector<std::int64_t>& values) {
        std::size_t width = static_cast<std::size_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
        for (std::int64_t v : values) {
            bigEndian(static_cast<std::uint64_t>(v), width);
        }
        return *this;
    }

    // Appends another builder's or file's bytes (e.g. an extension HDU).
    Builder& append(const std::vector<std::uint8_t>& bytes) { return data(bytes); }

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const& { return bytes_; }
    std::vector<std::uint8_t> bytes() && { return std::move(bytes_); }
    operator std::vector<std::uint8_t>() const { return bytes_; }

private:
    static std::string rightJustified(const std::string& text) {
        return text.size() >= 20 ? text : std::string(20 - text.size(), ' ') + text;
    }
    Builder& valueCard(std::string_view keyword, const std::string& value, std::string_view comment) {
        std::string text(keyword.substr(0, 8));
        text.resize(8, ' ');
        text += "= ";
        text += value;
        if (!comment.empty()) {
            text += " / ";
            text += comment;
        }
        return rawCard(text);
    }
    Builder& pad(char fill) {
        std::size_t rest = bytes_.size() % kBlockBytes;
        if (rest != 0) {
            bytes_.insert(bytes_.end(), kBlockBytes - rest, static_cast<std::uint8_t>(fill));
        }
        return *this;
    }
    Builder& bigEndian(std::uint64_t value, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }

    std::vector<std::uint8_t> bytes_;
};

// An image HDU: the primary one (SIMPLE = T, and EXTEND = T when extend)
// or an IMAGE extension (with PCOUNT 0 and GCOUNT 1); BITPIX, NAXIS =
// axes.size() and one NAXISn per axis, END; the samples; zero padding.
inline std::vector<std::uint8_t> imageHdu(bool primary, int bitpix, const std::vector<std::int64_t>& axes,
                                          const std::vector<std::int64_t>& values, bool extend = false) {
    Builder b;
    if (primary) {
        b.card("SIMPLE", true);
    } else {
        b.card("XTENSION", "'IMAGE   '");
    }
    b.card("BITPIX", bitpix).card("NAXIS", static_cast<std::int64_t>(axes.size()));
    for (std::size_t i = 0; i < axes.size(); ++i) {
        b.card("NAXIS" + std::to_string(i + 1), axes[i]);
    }
    if (primary && extend) {
        b.card("EXTEND", true);
    }
    if (!primary) {
        b.card("PCOUNT", 0).card("GCOUNT", 1);
    }
    return std::move(b.end().samples(bitpix, values).padData()).bytes();
}

// A whole primary HDU of width x height samples.
inline std::vector<std::uint8_t> simpleImage(int bitpix, std::int32_t width, std::int32_t height,
                                             const std::vector<std::int64_t>& values, bool extend = false) {
    return imageHdu(true, bitpix, {width, height}, values, extend);
}

// A primary HDU without data (NAXIS = 0, EXTEND = T), the usual head of a
// file whose images are all extensions.
inline std::vector<std::uint8_t> emptyPrimary() {
    return std::move(
               Builder().card("SIMPLE", true).card("BITPIX", 8).card("NAXIS", 0).card("EXTEND", true).end())
        .bytes();
}

// An IMAGE extension HDU of width x height samples.
inline std::vector<std::uint8_t> imageExtension(int bitpix, std::int32_t width, std::int32_t height,
                                                const std::vector<std::int64_t>& values) {
    return imageHdu(false, bitpix, {width, height}, values);
}

// A BINTABLE extension HDU: rows of rowBytes bytes each, one byte-array
// column; rows.size() must be a multiple of rowBytes.
inline std::vector<std::uint8_t> binTableExtension(std::int32_t rowBytes,
                                                   const std::vector<std::uint8_t>& rows) {
    std::int64_t count = rowBytes > 0 ? static_cast<std::int64_t>(rows.size()) / rowBytes : 0;
    return std::move(Builder()
                         .card("XTENSION", "'BINTABLE'")
                         .card("BITPIX", 8)
                         .card("NAXIS", 2)
                         .card("NAXIS1", rowBytes)
                         .card("NAXIS2", count)
                         .card("PCOUNT", 0)
                         .card("GCOUNT", 1)
                         .card("TFIELDS", 1)
                         .card("TFORM1", "'" + std::to_string(rowBytes) + "B'")
                         .end()
                         .data(rows)
                         .padData())
        .bytes();
}

// Concatenates HDUs into one file.
inline std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace fits

#endif  // FITSFILTER_TESTS_SUPPORT_FITSBUILDER_H
