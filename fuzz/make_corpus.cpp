// Writes the fuzz targets' seed corpus: small valid and invalid FITS files
// (each followed by the load target's trailer) and parameter blocks for the
// save target. The committed fuzz/corpus/ is this program's output:
//
//     make_corpus fuzz/corpus
//
// writes <folder>/load/<name> and <folder>/save/<name>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/FitsBuilder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The load target's trailer; see fuzz/fuzz_load.cpp.
struct Trailer {
    // The seeds below fill these fields by position, so a reordered or inserted field silently
    // changes their meaning. Page is signed, and its bits go into the file unchanged as one byte.
    std::int8_t page = 1;
    std::uint8_t depthIndex = 0;  // 8, 16, 32, 24
    std::uint8_t heightMode = 0;
    std::uint8_t fault = 0;  // 0 none, 4 alloc, 5 realloc, 6 read, 7 seek
    std::uint8_t sink = 0;   // bit 7: stop at row bits 0-4
    // Stored low byte first: a count of 40 becomes the bytes 40, 0.
    std::uint16_t faultN = 0;
    std::uint8_t last = 0;  // bit 0: fault in fltInfo; bits 1-7: bytes kept
};

// Appends six bytes at the end, so offsets inside the FITS file stay as built. The file comes by
// value because loadSeeds() puts several trailers behind the same one.
Bytes withTrailer(Bytes file, const Trailer& t) {
    file.push_back(std::uint8_t(t.page));
    // Packs three fields into one byte: depthIndex in bits 0-1, heightMode in bits 2-4, fault in
    // bits 5-7. Depth index 1 with fault 4 gives 1 | 0 | 0x80 = 0x81. A depthIndex above 3 or a
    // heightMode above 7 would spill into the next field.
    file.push_back(std::uint8_t(t.depthIndex | t.heightMode << 2 | t.fault << 5));
    file.push_back(t.sink);
    file.push_back(std::uint8_t(t.faultN & 0xFF));
    file.push_back(std::uint8_t(t.faultN >> 8));
    file.push_back(t.last);
    return file;
}

// Makes a header with no data behind it, for seeds whose declared size need not match real
// samples. Cards come out in the order given, so callers list BITPIX, NAXIS and the axes as FITS
// orders them.
Bytes header(std::initializer_list<std::pair<const char*, std::int64_t>> cards, bool simple = true) {
    fits::Builder b;
    if (simple) b.card("SIMPLE", true);
    for (const auto& [keyword, value] : cards) b.card(keyword, value);
    return std::move(b.end()).bytes();
}

// Gives n samples, the last being start + (n - 1) * step. Callers must keep that within the sample
// depth: ramp(12, 0, 20) ends at 220, which still fits 8 bits.
std::vector<std::int64_t> ramp(std::size_t n, std::int64_t start, std::int64_t step) {
    std::vector<std::int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + std::int64_t(i) * step;
    return v;
}

// Replaces an older seed of the same name. Nothing clears the folder, so a renamed or dropped seed
// leaves its old file behind.
bool write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open leaves the stream in a failed state, so this one test covers both opening and
    // writing.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
        return false;
    }
    return true;
}

// A one-sample primary image that announces extensions: a data-less
// primary (NAXIS = 0) would fail the scan before the directory.
Bytes primaryWithExtensions() { return fits::simpleImage(8, 1, 1, {7}, true); }

// The table stands between the images, so counting units and counting images give different
// numbers from there on. The three image extensions differ in depth, and 70000 needs more than 16
// bits.
Bytes multiExtension() {
    return fits::join({primaryWithExtensions(), fits::imageExtension(16, 3, 2, {1, -2, 300, 4, 5, -6}),
                       fits::binTableExtension(4, {1, 2, 3, 4, 5, 6, 7, 8}),
                       fits::imageExtension(8, 4, 2, ramp(8, 10, 20)),
                       fits::imageExtension(32, 2, 2, {-5, 0, 70000, 3})});
}

// Builds the files first, then the trailers, then pairs them under the names that become file
// names. Names must be unique, or a later seed overwrites an earlier one. Many seeds share a file,
// so changing gray8 or multi changes each seed built on it.
std::vector<std::pair<std::string, Bytes>> loadSeeds() {
    const Bytes gray8 = fits::simpleImage(8, 4, 3, ramp(12, 0, 20));
    // Holds both ends of the signed 16-bit range and the values around zero; narrow16 has the same
    // shape but spans just 100 to 200.
    const Bytes gray16 = fits::simpleImage(16, 3, 2, {-32768, -1, 0, 1, 2047, 32767});
    const Bytes narrow16 = fits::simpleImage(16, 3, 2, {100, 150, 200, 120, 130, 140});
    const Bytes gray32 = fits::simpleImage(32, 3, 2, {-1, 0, 1, 1000000, -2000000, 7});
    const Bytes cube8 = fits::imageHdu(true, 8, {3, 2, 3}, ramp(18, 1, 3));
    const Bytes multi = multiExtension();
    const Bytes primaryPlusImage =
        fits::join({fits::simpleImage(8, 2, 2, {1, 2, 3, 4}, true), fits::imageExtension(16, 2, 1, {-7, 9})});

    // The samples take 3 * 2 * 2 = 12 bytes. Keeping one 2880-byte header block and 8 bytes more
    // leaves four of the six.
    Bytes truncated16 = gray16;
    truncated16.resize(2880 + 8);
    // Takes the bytes without the end() call that the other headers make.
    Bytes noEnd =
        fits::Builder().card("SIMPLE", true).card("BITPIX", 8).card("NAXIS", 1).card("NAXIS1", 5).bytes();
    // One byte less than an 80-byte FITS card.
    Bytes shortCard(79, ' ');
    // Declares 2e9 * 2e9 * 2 = 8e18 bytes, which still fits a signed 64-bit integer (about
    // 9.22e18), with 16 bytes present. Bytes(16, 1) needs its parentheses: braces would make two
    // bytes, 16 and 1.
    const Bytes hugePage =
        fits::join({header({{"BITPIX", 16}, {"NAXIS", 2}, {"NAXIS1", 2000000000}, {"NAXIS2", 2000000000}}),
                    Bytes(16, 1)});
    // Declares 100000000 * 20 = 2e9 bytes, a little below 2^31, and has no data.
    const Bytes huge8 = header({{"BITPIX", 8}, {"NAXIS", 2}, {"NAXIS1", 100000000}, {"NAXIS2", 20}});
    const Bytes negative = header({{"BITPIX", 32}, {"NAXIS", 2}, {"NAXIS1", -3}, {"NAXIS2", 4}});
    // Two ordinary units come before the 64-bit one, which ends after its header with no sample.
    const Bytes badExtension =
        fits::join({primaryWithExtensions(), fits::imageExtension(8, 2, 2, {1, 2, 3, 4}),
                    std::move(fits::Builder()
                                  .card("XTENSION", "'IMAGE   '")
                                  .card("BITPIX", 64)
                                  .card("NAXIS", 1)
                                  .card("NAXIS1", 1)
                                  .end())
                        .bytes()});
    // Ends with an ordinary 1 x 1 image holding 42, so a reader must get past the odd units to
    // reach it.
    const Bytes oddExtensions = fits::join(
        {primaryWithExtensions(),
         std::move(fits::Builder().card("XTENSION", "'IMAGE'").card("BITPIX", 8).end()).bytes(),  // no NAXIS
         fits::imageHdu(false, 8, {2, 2, 2}, ramp(8, 0, 1)),  // NAXIS3 = 2
         std::move(fits::Builder().card("XTENSION", "'IMAGE   '").card("BITPIX", 16).card("NAXIS", 0).end())
             .bytes(),
         fits::imageHdu(false, 16, {3}, {5, 6, 7}),  // NAXIS = 1
         std::move(fits::Builder().card("XTENSION", "'IUEIMAGE'").card("BITPIX", 8).card("NAXIS", 0).end())
             .bytes(),
         fits::imageExtension(32, 1, 1, {42})});
    const Bytes extraAxis = fits::imageHdu(true, 8, {2, 2, 1, 2}, ramp(8, 0, 1));
    const Bytes deep3 = fits::imageHdu(true, 16, {2, 1, 2}, {1, 2, 3, 4});
    const Bytes notSimple = std::move(fits::Builder().card("SIMPLE", false).card("BITPIX", 8).end()).bytes();
    const Bytes float32 = header({{"BITPIX", -32}, {"NAXIS", 2}, {"NAXIS1", 1}, {"NAXIS2", 1}});
    const Bytes noAxes = header({{"BITPIX", 8}, {"NAXIS", 0}, {"EXTEND", 1}});
    // Cuts 400 bytes, or five cards, into the third 2880-byte block: past the primary's header and
    // data, inside the first extension's header.
    const Bytes extendTruncated = [&] {
        Bytes b = multi;
        b.resize(2880 * 2 + 400);
        return b;
    }();

    // Values follow the field order, and those left out keep their defaults: failAlloc2{1, 1, 0,
    // 4, 0, 1} is page 1, depth index 1, fault 4 (alloc), faultN 1.
    Trailer page1;
    Trailer page2{2};
    Trailer page3{3};
    Trailer page9{9};
    Trailer page0{0};
    Trailer depth16{1, 1};
    Trailer depth32{1, 2};
    Trailer bad24{1, 3};
    Trailer tallBitmap{1, 0, 2};
    Trailer shortBitmap{1, 0, 1};
    // Bit 7 turns the stop on and the low bits name row 1.
    Trailer stopAtRow1{1, 0, 0, 0, 0x80 | 1};
    Trailer failAlloc1{1, 0, 0, 4, 0, 0};
    Trailer failAlloc2{1, 1, 0, 4, 0, 1};
    Trailer failRealloc{4, 0, 0, 5, 0, 1};
    Trailer failRead40{1, 0, 0, 6, 0, 40};
    Trailer failDataRead{1, 0, 0, 6, 0, 12};
    Trailer failSeek{3, 0, 0, 7, 0, 4};
    // The final 1 sets bit 0 of last, which moves the fault into fltInfo; bits 1-7 stay zero, so
    // no bytes are kept.
    Trailer infoFault{2, 0, 0, 6, 0, 20, 1};

    // The multi file has five units, so page 9 lies beyond its end. The "empty" seed consists of
    // the six trailer bytes alone.
    return {
        {"gray8", withTrailer(gray8, page1)},
        {"gray8-tall-bitmap", withTrailer(gray8, tallBitmap)},
        {"gray8-short-bitmap", withTrailer(gray8, shortBitmap)},
        {"gray8-sink-stops", withTrailer(gray8, stopAtRow1)},
        {"gray8-bitmap-24", withTrailer(gray8, bad24)},
        {"gray8-fail-row-read", withTrailer(gray8, failDataRead)},
        {"gray16", withTrailer(gray16, depth16)},
        {"gray16-narrow", withTrailer(narrow16, depth16)},
        {"gray16-fail-page-alloc", withTrailer(gray16, failAlloc2)},
        {"gray32", withTrailer(gray32, depth32)},
        {"cube8", withTrailer(cube8, page1)},
        {"cube16-refused", withTrailer(deep3, page1)},
        {"multi-page1", withTrailer(multi, page1)},
        {"multi-page2", withTrailer(multi, page2)},
        {"multi-page3", withTrailer(multi, page3)},
        {"multi-page9", withTrailer(multi, page9)},
        {"multi-fail-alloc", withTrailer(multi, failAlloc1)},
        {"multi-fail-realloc", withTrailer(multi, failRealloc)},
        {"multi-fail-read", withTrailer(multi, failRead40)},
        {"multi-fail-seek", withTrailer(multi, failSeek)},
        {"multi-info-fault", withTrailer(multi, infoFault)},
        {"multi-truncated", withTrailer(extendTruncated, page2)},
        {"primary-and-image", withTrailer(primaryPlusImage, page0)},
        {"odd-extensions", withTrailer(oddExtensions, page3)},
        {"bad-extension-depth", withTrailer(badExtension, page2)},
        {"truncated-data16", withTrailer(truncated16, depth16)},
        {"no-end", withTrailer(noEnd, page1)},
        {"short-card", withTrailer(shortCard, page1)},
        {"empty", withTrailer({}, page1)},
        {"huge-page16", withTrailer(hugePage, depth16)},
        {"huge-rows8", withTrailer(huge8, page1)},
        {"negative-width", withTrailer(negative, depth32)},
        {"extra-axis", withTrailer(extraAxis, page1)},
        {"simple-false", withTrailer(notSimple, page1)},
        {"bitpix-float", withTrailer(float32, page1)},
        {"naxis-zero", withTrailer(noAxes, page1)},
    };
}

// The save target's parameter block; see fuzz/fuzz_save.cpp.
Bytes saveSeed(std::uint8_t p0, std::int8_t width, std::int8_t height, std::uint8_t sizes, std::uint8_t fetch,
               std::uint8_t fetchStatus, std::uint16_t writeN, std::uint8_t keep, Bytes content) {
    // Nine parameter bytes come first and the content follows, the reverse of the load seeds,
    // where the trailer is last. Negative sizes keep their bit pattern (-3 becomes 0xFD), and
    // writeN goes low byte first.
    Bytes b = {p0,          std::uint8_t(width),         std::uint8_t(height),      sizes, fetch,
               fetchStatus, std::uint8_t(writeN & 0xFF), std::uint8_t(writeN >> 8), keep};
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

// Width and height are one signed byte each, from -128 to 127, so the huge and minimum sizes
// cannot be written there; those seeds set the sizes byte instead.
std::vector<std::pair<std::string, Bytes>> saveSeeds() {
    // Twelve bytes: exactly 4 x 3 samples of 8 bits or 3 x 2 of 16 bits, without row padding.
    const Bytes pixels = {0, 1, 2, 3, 0xFF, 0x80, 0x7F, 0x00, 0x10, 0x20, 0x30, 0x40};
    return {
        {"depth8", saveSeed(0, 4, 3, 0, 0, 0, 0, 0, pixels)},
        {"depth16", saveSeed(1, 3, 2, 0, 0, 0, 0, 0, pixels)},
        {"depth32", saveSeed(2, 3, 2, 0, 0, 0, 0, 0, pixels)},
        {"bottom-up", saveSeed(8 | 1, 2, 3, 0, 0, 0, 0, 0, pixels)},
        {"depth24", saveSeed(3, 2, 2, 0, 0, 0, 0, 0, pixels)},
        {"depth4", saveSeed(4, 2, 2, 0, 0, 0, 0, 0, pixels)},
        {"begin-2", saveSeed(0x10, 2, 2, 0, 0, 0, 0, 0, pixels)},
        {"begin-fails", saveSeed(0x20 | 0x80, 2, 2, 0, 0, 0, 0, 0, pixels)},
        {"open-fails", saveSeed(0x40, 2, 2, 0, 0, 0, 0, 0, pixels)},
        {"height0", saveSeed(0, 5, 0, 0, 0, 0, 0, 0, {})},
        {"width0", saveSeed(1, 0, 3, 0, 0, 0, 0, 0, {})},
        {"negative-width", saveSeed(0, -3, 2, 0, 0, 0, 0, 0, {})},
        {"negative-height", saveSeed(2, 3, -2, 0, 0, 0, 0, 0, {})},
        {"fetch-fails-row2", saveSeed(1, 3, 4, 0, 0x80 | 2, 1, 0, 0, pixels)},
        {"fetch-returns-0", saveSeed(0, 3, 4, 0, 0x80, 0, 0, 0, pixels)},
        {"header-write-fails", saveSeed(0, 3, 2, 0, 0, 0, 3, 40, pixels)},
        {"fill-write-fails", saveSeed(0, 3, 2, 0, 0, 0, 20, 0, pixels)},
        {"row-write-fails", saveSeed(2, 3, 6, 0, 0, 0, 40, 5, pixels)},
        {"data-fill-fails", saveSeed(0, 3, 2, 0, 0, 0, 39, 0, pixels)},
        {"huge-width", saveSeed(0, 1, 0, 4, 0, 0, 0, 0, {})},
        {"huge-height", saveSeed(8, 2, 1, 6, 0x80 | 5, 2, 0, 0, pixels)},
        {"min-width", saveSeed(2, 1, 1, 5, 0, 0, 0, 0, {})},
    };
}

}  // namespace

// Returns 2 for a wrong argument count and 1 for a seed that cannot be written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    // Both lists are built before the first file is written. The two pairs must have the same type
    // for the braced list to be deduced, so loadSeeds() and saveSeeds() have to return the same
    // type.
    for (const auto& [target, seeds] : {std::pair{"load", loadSeeds()}, std::pair{"save", saveSeeds()}}) {
        const std::filesystem::path folder = root / target;
        // Creates missing parent folders too and accepts an existing folder, so the program can be
        // run again over its own output. Failure arrives as an exception, not as a return value.
        std::filesystem::create_directories(folder);
        // The first failed write ends the run; seeds written before it stay on disk.
        for (const auto& [name, bytes] : seeds)
            if (!write(folder / name, bytes)) return 1;
        std::printf("%zu seeds in %s\n", seeds.size(), folder.string().c_str());
    }
    return 0;
}
