// The host's picture writers on every layout of its bitmap: grey and
// colour, each with and without alpha, at 8 and 16 bits. PAM and PNG keep
// alpha; PGM and PPM, which have none, write a transparent pixel black and
// ignore any other alpha. The row-streaming writer gives the same bytes as
// the whole-picture one, whatever the order of the rows; the readers give
// back the picture without its alpha.
#ifdef FITSFILTER_HOST_SOURCES

#include "e2e/tool/ToolRunner.h"
#include "fitshost/base/Budget.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/pictures/Image.hpp"
#include "fitshost/pictures/PictureFormats.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using fitshost::FileKind;
using fitshost::Image;
using tooltest::readBytes;
using tooltest::TempDir;

constexpr int32_t kWidth = 3;
constexpr int32_t kHeight = 2;

// Pixel i's colour (or grey) samples, distinct in both bytes at 16 bits so
// that a swapped or shifted byte shows, and its alpha: opaque, transparent,
// and a faint but non-zero alpha that PGM and PPM must ignore.
std::uint16_t colourOf(int pixel, int channel, int bits) {
    const auto v = static_cast<std::uint16_t>(0x1234 + 0x0503 * pixel + 0x2111 * channel);
    return bits == 8 ? static_cast<std::uint16_t>(v & 0xFF) : v;
}

std::uint16_t alphaOf(int pixel, int bits) {
    const std::uint16_t full = bits == 8 ? 255 : 65535;
    constexpr std::array<int, kWidth* kHeight> kAlpha = {2, 0, 1, 2, 0, 2};  // 2 opaque, 1 faint
    return kAlpha[static_cast<std::size_t>(pixel)] == 2 ? full : static_cast<std::uint16_t>(kAlpha[pixel]);
}

bool hasAlpha(int channels) { return channels == 2 || channels == 4; }
int colours(int channels) { return channels <= 2 ? 1 : 3; }

Image makeImage(int channels, int bits) {
    Image image;
    image.allocate(kWidth, kHeight, channels, bits, "the test picture");
    for (int p = 0; p < kWidth * kHeight; ++p) {
        for (int c = 0; c < channels; ++c) {
            const std::uint16_t v =
                hasAlpha(channels) && c == channels - 1 ? alphaOf(p, bits) : colourOf(p, c, bits);
            const auto i = static_cast<std::size_t>(p * channels + c);
            if (bits == 8) {
                image.data[i] = static_cast<std::uint8_t>(v);
            } else {
                std::memcpy(image.data.data() + 2 * i, &v, 2);
            }
        }
    }
    return image;
}

// The file a picture of `channels` must give as `kind`, from the pixels'
// values rather than the bitmap's bytes.
Bytes expectedFile(int channels, int bits, FileKind kind) {
    const std::string maxval = bits == 8 ? "255" : "65535";
    const int outChannels = kind == FileKind::Pam ? channels : kind == FileKind::Ppm ? 3 : 1;
    std::string header;
    if (kind == FileKind::Pam) {
        const char* const tuple[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        header = "P7\nWIDTH 3\nHEIGHT 2\nDEPTH " + std::to_string(outChannels) + "\nMAXVAL " + maxval +
                 "\nTUPLTYPE " + tuple[outChannels - 1] + "\nENDHDR\n";
    } else {
        header = std::string(kind == FileKind::Pgm ? "P5" : "P6") + "\n3 2\n" + maxval + "\n";
    }
    Bytes out(header.begin(), header.end());
    for (int p = 0; p < kWidth * kHeight; ++p) {
        for (int o = 0; o < outChannels; ++o) {
            std::uint16_t v = 0;
            if (kind == FileKind::Pam) {
                v = hasAlpha(channels) && o == channels - 1 ? alphaOf(p, bits) : colourOf(p, o, bits);
            } else if (!hasAlpha(channels) || alphaOf(p, bits) != 0) {
                v = colourOf(p, colours(channels) == 1 ? 0 : o, bits);
            }
            if (bits == 16) out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return out;
}

std::string layoutName(int channels, int bits) {
    const char* const names[] = {"grey", "grey+alpha", "rgb", "rgb+alpha"};
    return std::string(names[channels - 1]) + " " + std::to_string(bits) + "-bit";
}

TEST(PictureWriters, NetpbmOfEveryLayoutWholeAndRowByRow) {
    TempDir dir;
    const struct {
        FileKind kind;
        const char* ext;
    } kinds[] = {{FileKind::Pgm, ".pgm"}, {FileKind::Ppm, ".ppm"}, {FileKind::Pam, ".pam"}};
    for (int channels = 1; channels <= 4; ++channels) {
        for (int bits : {8, 16}) {
            const Image image = makeImage(channels, bits);
            for (const auto& k : kinds) {
                SCOPED_TRACE(layoutName(channels, bits) + " as " + k.ext);
                const std::string whole = dir / (std::string("whole") + k.ext);
                const std::string rows = dir / (std::string("rows") + k.ext);
                if (k.kind == FileKind::Pgm && colours(channels) == 3) {
                    EXPECT_THROW(fitshost::writePicture(image, whole, k.kind), fitshost::ToolError);
                    fitshost::pnm::RowWriter writer(rows, k.kind);
                    EXPECT_THROW(writer.begin(kWidth, kHeight, channels, bits), fitshost::ToolError);
                    continue;
                }
                fitshost::writePicture(image, whole, k.kind);
                EXPECT_EQ(readBytes(whole), expectedFile(channels, bits, k.kind));

                fitshost::pnm::RowWriter writer(rows, k.kind);
                writer.begin(kWidth, kHeight, channels, bits);
                for (int32_t y = kHeight - 1; y >= 0; --y) writer.row(y, image.row(y));
                writer.finish();
                EXPECT_EQ(readBytes(rows), readBytes(whole));
            }
        }
    }
}

// PNG's colour type follows the layout (the encoder's own tests check the
// samples with libpng); reading PNG and PAM back drops alpha and keeps the
// samples under it, those of transparent pixels included.
TEST(PictureWriters, PngAndPamKeepAlphaAndTheReadersDropIt) {
    TempDir dir;
    fitshost::MemoryBudget budget(std::uint64_t{1} << 30);
    for (int channels = 1; channels <= 4; ++channels) {
        for (int bits : {8, 16}) {
            SCOPED_TRACE(layoutName(channels, bits));
            const Image image = makeImage(channels, bits);
            const std::string png = dir / "out.png";
            const std::string pam = dir / "out.pam";
            fitshost::writePicture(image, png, FileKind::Png);
            fitshost::writePicture(image, pam, FileKind::Pam);
            const Bytes file = readBytes(png);
            ASSERT_GT(file.size(), 26u);
            EXPECT_EQ(file[24], bits);
            EXPECT_EQ(file[25], (std::array<int, 4>{0, 4, 2, 6}[static_cast<std::size_t>(channels - 1)]));

            for (const std::string& path : {png, pam}) {
                SCOPED_TRACE(path);
                const Image back = fitshost::readPicture(path, budget);
                ASSERT_EQ(back.channels, colours(channels));
                ASSERT_EQ(back.bits, bits);
                for (int p = 0; p < kWidth * kHeight; ++p) {
                    for (int c = 0; c < back.channels; ++c) {
                        EXPECT_EQ(
                            back.sample(back.data.data(), static_cast<std::size_t>(p * back.channels + c)),
                            colourOf(p, c, bits))
                            << "pixel " << p << " channel " << c;
                    }
                }
            }
        }
    }
}

}  // namespace

#endif
