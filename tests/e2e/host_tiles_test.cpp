// The host's tile decoding against CFITSIO's, the reference reader of the
// tiled convention: every tile-compressed HDU the fixtures make (each
// algorithm on each depth, fpack's and astropy's, odd and overhanging
// tiles, lossy HCOMPRESS, the UNCOMPRESSED_DATA column, quantized and
// lossless floats) decodes to exactly the stored values CFITSIO reads, bit
// for bit, NaNs included, on one thread and on many; 64-bit integer images,
// which CFITSIO does not decompress, to their plain image. Hostile tables
// are refused naming their fault, never read past.
#ifdef FITSFILTER_HOST_SOURCES

#include "e2e/tool/ToolRunner.h"
#include "fitshost/base/Errors.hpp"
#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/archive/TiledImage.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tooltest::readBytes;
using tooltest::shellQuoted;
using tooltest::TempDir;

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The stored values of HDU `hdu` (0 the primary) as CFITSIO decompresses
// them, big-endian at the image's depth, as a FITS data unit holds them.
// Floating-point images are read with the quiet NaN as the null value, the
// NaN the host writes for a blank. `bitpix` is the image's.
Bytes cfitsioPixels(const std::string& path, int hdu, int& bitpix, int& status) {
    fitsfile* f = nullptr;
    status = 0;
    Bytes out;
    if (fits_open_file(&f, path.c_str(), READONLY, &status) != 0) return out;
    int type = 0;
    bitpix = 0;
    int naxis = 0;
    long axes[9] = {};
    fits_movabs_hdu(f, hdu + 1, &type, &status);
    fits_set_bscale(f, 1.0, 0.0, &status);
    fits_get_img_param(f, 9, &bitpix, &naxis, axes, &status);
    long long pixels = naxis > 0 ? 1 : 0;
    for (int i = 0; i < naxis; ++i) pixels *= axes[i];
    // Each depth read as its own type: CFITSIO's tile reader takes no
    // wider one.
    const int width = std::abs(bitpix) / 8;
    const auto count = static_cast<std::size_t>(pixels);
    std::vector<std::uint8_t> bytes(count);
    std::vector<short> shorts(count);
    std::vector<int> ints(count);
    std::vector<long long> longs(count);
    std::vector<float> floats(count);
    std::vector<double> doubles(count);
    float floatNull = std::numeric_limits<float>::quiet_NaN();
    double doubleNull = std::numeric_limits<double>::quiet_NaN();
    int anyNull = 0;
    if (bitpix == 8) fits_read_img(f, TBYTE, 1, pixels, nullptr, bytes.data(), &anyNull, &status);
    if (bitpix == 16) fits_read_img(f, TSHORT, 1, pixels, nullptr, shorts.data(), &anyNull, &status);
    if (bitpix == 32) fits_read_img(f, TINT, 1, pixels, nullptr, ints.data(), &anyNull, &status);
    if (bitpix == 64) fits_read_img(f, TLONGLONG, 1, pixels, nullptr, longs.data(), &anyNull, &status);
    if (bitpix == -32) fits_read_img(f, TFLOAT, 1, pixels, &floatNull, floats.data(), &anyNull, &status);
    if (bitpix == -64) fits_read_img(f, TDOUBLE, 1, pixels, &doubleNull, doubles.data(), &anyNull, &status);
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
    for (std::size_t i = 0; i < count; ++i) {
        const auto u = bitpix == 8     ? std::uint64_t{bytes[i]}
                       : bitpix == 16  ? static_cast<std::uint64_t>(shorts[i])
                       : bitpix == 32  ? static_cast<std::uint64_t>(ints[i])
                       : bitpix == 64  ? static_cast<std::uint64_t>(longs[i])
                       : bitpix == -32 ? std::uint64_t{std::bit_cast<std::uint32_t>(floats[i])}
                                       : std::bit_cast<std::uint64_t>(doubles[i]);
        for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
    }
    return out;
}

// Our decoding of unit `hdu` of `file`, on `threads` threads.
Bytes ourPixels(const Bytes& file, int hdu, unsigned threads) {
    const std::vector<fitshost::FitsUnit> units = fitshost::fitsUnits(file);
    EXPECT_GT(units.size(), static_cast<std::size_t>(hdu));
    if (units.size() <= static_cast<std::size_t>(hdu)) return {};
    const fitshost::FitsUnit& unit = units[static_cast<std::size_t>(hdu)];
    EXPECT_EQ(unit.kind, fitshost::FitsUnit::Kind::TileCompressed);
    std::uint64_t end = 0;
    const auto header =
        fitshost::readHeaderCards(fitshost::memoryReader(file), file.size(), unit.headerOffset, end);
    EXPECT_TRUE(header.has_value());
    if (!header) return {};
    const fitshost::TiledImage image = fitshost::readTiledImage(*header, unit, file.size(), "test");
    fitshost::checkDescriptors(image, file, "test");
    Bytes data(static_cast<std::size_t>(image.imageBytes), 0xA5);
    fitshost::decodeTiles(image, file, data, threads, "test");
    return data;
}

// Unit `hdu` of `file` as the single-image file the host makes of it: the
// header writeTileImageHeader gives, the decoded data unit padded to a
// block.
Bytes singleImageFile(const Bytes& file, int hdu) {
    const fitshost::FitsUnit unit = fitshost::fitsUnits(file).at(static_cast<std::size_t>(hdu));
    Bytes out;
    fitshost::writeTileImageHeader(file, unit, [&](const std::uint8_t* data, std::size_t size) {
        out.insert(out.end(), data, data + size);
    });
    const Bytes data = ourPixels(file, hdu, 0);
    out.insert(out.end(), data.begin(), data.end());
    out.resize((out.size() + 2879) / 2880 * 2880, 0);
    return out;
}

// The keywords of a header's cards, END excluded.
std::vector<std::string> keywords(const Bytes& header) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 80 <= header.size(); at += 80) {
        std::string keyword(header.begin() + static_cast<std::ptrdiff_t>(at),
                            header.begin() + static_cast<std::ptrdiff_t>(at + 8));
        keyword.erase(keyword.find_last_not_of(' ') + 1);
        if (keyword == "END") break;
        out.push_back(keyword);
    }
    return out;
}

// Equal data units of a BITPIX `bitpix` image, or where the first
// difference lies. A NaN equals any NaN: the tiles of a lossless float
// image keep the NaNs their writer stored (fpack's are FFFFFFFF), and
// CFITSIO gives its null value in their place.
::testing::AssertionResult sameData(const Bytes& ours, const Bytes& theirs, int bitpix) {
    if (ours.size() != theirs.size()) {
        return ::testing::AssertionFailure()
               << ours.size() << " bytes decoded, " << theirs.size() << " expected";
    }
    const std::size_t width = static_cast<std::size_t>(std::abs(bitpix) / 8);
    auto isNan = [&](const Bytes& data, std::size_t at) {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < width; ++k) bits = bits << 8 | data[at + k];
        return bitpix == -32 ? std::isnan(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                             : bitpix == -64 && std::isnan(std::bit_cast<double>(bits));
    };
    for (std::size_t at = 0; at < ours.size(); at += width) {
        if (std::equal(ours.begin() + at, ours.begin() + at + width, theirs.begin() + at)) continue;
        if (isNan(ours, at) && isNan(theirs, at)) continue;
        return ::testing::AssertionFailure()
               << "pixel " << at / width << " of " << ours.size() / width << " differs (byte " << at << ")";
    }
    return ::testing::AssertionSuccess();
}

class HostTiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(FITSFILTER_SYSTEM_PYTHON).empty()) GTEST_SKIP() << "no system Python with astropy";
        if (!onPath("fpack")) GTEST_SKIP() << "fpack (libcfitsio-bin) is not installed";
        const std::string script = std::string(FITSFILTER_TEST_DATA_DIR) + "/../e2e/tool/tile_fixtures.py";
        ASSERT_EQ(std::system((std::string(FITSFILTER_SYSTEM_PYTHON) + " " + shellQuoted(script) + " " +
                               shellQuoted(dir.path()))
                                  .c_str()),
                  0);
    }

    std::vector<std::string> lines(const std::string& list) const {
        std::ifstream in(dir / list);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(line);
        }
        return out;
    }

    TempDir dir;
};

TEST_F(HostTiles, EveryAlgorithmDecodesAsCfitsioDecodes) {
    const std::vector<std::string> listed = lines("tiles.txt");
    ASSERT_FALSE(listed.empty());
    for (const std::string& line : listed) {
        std::istringstream fields(line);
        std::string name;
        int hdu = 0;
        // Where CFITSIO cannot read the HDU, the HDU that holds its image.
        std::string other;
        int otherHdu = 0;
        fields >> name >> hdu >> other >> otherHdu;
        SCOPED_TRACE(line);
        const std::string path = dir / name;
        int status = 0;
        int bitpix = 0;
        const Bytes theirs = other.empty() ? cfitsioPixels(path, hdu, bitpix, status)
                                           : cfitsioPixels(dir / other, otherHdu, bitpix, status);
        ASSERT_EQ(status, 0) << "CFITSIO cannot read the fixture";
        const Bytes file = readBytes(path);
        try {
            EXPECT_TRUE(sameData(ourPixels(file, hdu, 0), theirs, bitpix));
            EXPECT_TRUE(sameData(ourPixels(file, hdu, 1), theirs, bitpix));
        } catch (const fitshost::ToolError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// What the host hands on is a plain FITS file of the image: CFITSIO reads
// it as it reads the compressed HDU, and its header keeps the image's own
// cards and none of the compression's.
TEST_F(HostTiles, TheSingleImageFileIsThePlainImage) {
    for (const std::string& line : lines("tiles.txt")) {
        std::istringstream fields(line);
        std::string name;
        int hdu = 0;
        std::string other;
        int otherHdu = 0;
        fields >> name >> hdu >> other >> otherHdu;
        SCOPED_TRACE(line);
        int status = 0;
        int bitpix = 0;
        const Bytes theirs = other.empty() ? cfitsioPixels(dir / name, hdu, bitpix, status)
                                           : cfitsioPixels(dir / other, otherHdu, bitpix, status);
        ASSERT_EQ(status, 0) << "CFITSIO cannot read the fixture";
        try {
            const Bytes single = singleImageFile(readBytes(dir / name), hdu);
            tooltest::writeBytes(dir / "single.fits", single);
            int singleBitpix = 0;
            EXPECT_TRUE(
                sameData(cfitsioPixels(dir / "single.fits", 0, singleBitpix, status), theirs, bitpix));
            EXPECT_EQ(status, 0);
            EXPECT_EQ(singleBitpix, bitpix);
            for (const std::string& keyword : keywords(single)) {
                EXPECT_TRUE(keyword.empty() || keyword[0] != 'Z') << keyword;
            }
        } catch (const fitshost::ToolError& e) {
            ADD_FAILURE() << e.what();
        }
    }
    const std::vector<std::string> kept = keywords(singleImageFile(readBytes(dir / "made-keywords.fits"), 1));
    for (const char* keyword : {"BSCALE", "BZERO", "BLANK", "OBJECT"}) {
        EXPECT_EQ(std::count(kept.begin(), kept.end(), keyword), 1) << keyword;
    }
}

TEST_F(HostTiles, HostileTablesAreRefusedNamingTheirFault) {
    const std::vector<std::string> listed = lines("hostile.txt");
    ASSERT_FALSE(listed.empty());
    for (const std::string& line : listed) {
        const std::string name = line.substr(0, line.find('|'));
        const std::string words = line.substr(line.find('|') + 1);
        SCOPED_TRACE(name);
        const Bytes file = readBytes(dir / name);
        std::string refusal;
        try {
            (void)ourPixels(file, 1, 0);
        } catch (const fitshost::ToolError& e) {
            refusal = e.what();
            EXPECT_EQ(e.status(), fitshost::kHostStatusBadInput) << refusal;
        }
        EXPECT_NE(refusal.find(words), std::string::npos) << refusal;
    }
}

}  // namespace

#endif
