// The host's tile decoding against CFITSIO's, the reference reader of the
// tiled convention: every tile-compressed HDU the fixtures make (each
// algorithm on each depth, fpack's and astropy's, odd and overhanging
// tiles, lossy HCOMPRESS, the UNCOMPRESSED_DATA column) decodes to exactly
// the stored values CFITSIO reads, on one thread and on many; and hostile
// tables are refused naming their fault, never read past.
#ifdef FITSFILTER_HOST_SOURCES

#include "e2e/tool/ToolRunner.h"
#include "fitshost/base/Errors.hpp"
#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/archive/TiledImage.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tooltest::readBytes;
using tooltest::TempDir;

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The stored values of HDU `hdu` (0 the primary) as CFITSIO decompresses
// them, big-endian at the image's depth, as a FITS data unit holds them.
Bytes cfitsioPixels(const std::string& path, int hdu, int& status) {
    fitsfile* f = nullptr;
    status = 0;
    Bytes out;
    if (fits_open_file(&f, path.c_str(), READONLY, &status) != 0) return out;
    int type = 0;
    int bitpix = 0;
    int naxis = 0;
    long axes[9] = {};
    fits_movabs_hdu(f, hdu + 1, &type, &status);
    fits_set_bscale(f, 1.0, 0.0, &status);
    fits_get_img_param(f, 9, &bitpix, &naxis, axes, &status);
    long long pixels = naxis > 0 ? 1 : 0;
    for (int i = 0; i < naxis; ++i) pixels *= axes[i];
    // Each depth read as its own type: CFITSIO's tile reader takes no
    // wider one.
    const int width = bitpix / 8;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(pixels));
    std::vector<short> shorts(static_cast<std::size_t>(pixels));
    std::vector<int> ints(static_cast<std::size_t>(pixels));
    int anyNull = 0;
    if (bitpix == 8) fits_read_img(f, TBYTE, 1, pixels, nullptr, bytes.data(), &anyNull, &status);
    if (bitpix == 16) fits_read_img(f, TSHORT, 1, pixels, nullptr, shorts.data(), &anyNull, &status);
    if (bitpix == 32) fits_read_img(f, TINT, 1, pixels, nullptr, ints.data(), &anyNull, &status);
    int closeStatus = 0;
    fits_close_file(f, &closeStatus);
    for (long long i = 0; i < pixels; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const auto u = static_cast<std::uint32_t>(bitpix == 8    ? bytes[at]
                                                  : bitpix == 16 ? shorts[at]
                                                                 : ints[at]);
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

class HostTiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(FITSFILTER_SYSTEM_PYTHON).empty()) GTEST_SKIP() << "no system Python with astropy";
        if (!onPath("fpack")) GTEST_SKIP() << "fpack (libcfitsio-bin) is not installed";
        const std::string script = std::string(FITSFILTER_TEST_DATA_DIR) + "/../e2e/tool/tile_fixtures.py";
        ASSERT_EQ(std::system(
                      (std::string(FITSFILTER_SYSTEM_PYTHON) + " " + quote(script) + " " + quote(dir.path()))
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
        fields >> name >> hdu;
        SCOPED_TRACE(line);
        const std::string path = dir / name;
        int status = 0;
        const Bytes theirs = cfitsioPixels(path, hdu, status);
        ASSERT_EQ(status, 0) << "CFITSIO cannot read the fixture";
        const Bytes file = readBytes(path);
        try {
            EXPECT_EQ(ourPixels(file, hdu, 0), theirs);
            EXPECT_EQ(ourPixels(file, hdu, 1), theirs);
        } catch (const fitshost::ToolError& e) {
            ADD_FAILURE() << e.what();
        }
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
