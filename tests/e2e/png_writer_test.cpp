// The host program's PNG encoder, checked by two decoders that share none
// of its code: libpng, and a Python script (Python's zlib) that also checks
// every chunk's CRC and the joined stream's Adler-32. Both must give back
// exactly the samples encoded, whatever the layout, strips, threads and
// level.
//
// Built with the program only (FITSFILTER_BUILD_TOOLS), which links the
// encoder and libpng.
#ifdef FITSFILTER_PNG_WRITER_TEST

#include "support/TempDir.h"
#include "fitshost/pictures/png/PngEncoder.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace {

using fitshost::PngLevel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::array<PngLevel, 4> kLevels{PngLevel::Fastest, PngLevel::Fast, PngLevel::Default,
                                          PngLevel::Small};

struct Case {
    std::uint32_t width;
    std::uint32_t height;
    int channels;
    int bits;
    PngLevel level;
    unsigned threads;
    std::uint32_t stripRows;  // 0: the encoder's choice

    std::string name() const {
        std::ostringstream s;
        static const char* const kNames[] = {"-grey", "-greyalpha", "-rgb", "-rgba"};
        s << width << "x" << height << kNames[channels - 1] << bits << "-" << fitshost::pngLevelName(level)
          << "-t" << threads << "-s" << stripRows;
        return s.str();
    }
};

// Samples in native order. Smooth ramps, noise, flat runs and sharp edges
// in different rows and columns, so that every filter type wins somewhere.
Bytes makeSamples(const Case& c) {
    const std::size_t count = std::size_t{c.width} * c.height * static_cast<std::size_t>(c.channels);
    Bytes out(count * static_cast<std::size_t>(c.bits / 8));
    std::uint32_t seed =
        c.width * 2654435761u ^ c.height * 40503u ^ static_cast<std::uint32_t>(c.channels * 7 + c.bits);
    for (std::uint32_t y = 0; y < c.height; ++y) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
            for (int ch = 0; ch < c.channels; ++ch) {
                seed = seed * 1664525u + 1013904223u;
                const std::uint32_t noise = seed >> 16;
                std::uint32_t v = 0;
                switch ((y / 3 + x / 97) % 5) {
                    case 0: v = x * 3 + static_cast<std::uint32_t>(ch) * 40; break;  // horizontal ramp
                    case 1: v = y * 5 + (noise & 3); break;                 // vertical ramp, faint noise
                    case 2: v = noise; break;                               // noise
                    case 3: v = 200; break;                                 // flat
                    default: v = (x + y) % 7 == 0 ? 0xFFFF : x * y; break;  // edges
                }
                const std::size_t i = (std::size_t{y} * c.width + x) * static_cast<std::size_t>(c.channels) +
                                      static_cast<std::size_t>(ch);
                if (c.bits == 8) {
                    out[i] = static_cast<std::uint8_t>(v);
                } else {
                    const auto s = static_cast<std::uint16_t>(v * 263u + (noise & 0xFF));
                    std::memcpy(out.data() + 2 * i, &s, 2);
                }
            }
        }
    }
    return out;
}

fitshost::PngPicture pictureOf(const Case& c, const Bytes& samples) {
    fitshost::PngPicture p;
    p.width = c.width;
    p.height = c.height;
    p.channels = c.channels;
    p.bits = c.bits;
    p.data = samples.data();
    p.stride = std::size_t{c.width} * static_cast<std::size_t>(c.channels * c.bits / 8);
    return p;
}

Bytes encode(const Case& c, const Bytes& samples) {
    Bytes png;
    fitshost::PngOptions options;
    options.level = c.level;
    options.threads = c.threads;
    options.stripRows = c.stripRows;
    fitshost::encodePng(pictureOf(c, samples), options,
                        [&](const std::uint8_t* b, std::size_t n) { png.insert(png.end(), b, b + n); });
    return png;
}

// ---- libpng ------------------------------------------------------------------

struct Decoded {
    std::uint32_t width = 0, height = 0;
    int channels = 0, bits = 0;
    Bytes samples;  // native order, as the encoder was given them
    std::string error;
};

struct MemoryInput {
    const Bytes* png;
    std::size_t pos;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
    if (in->pos + n > in->png->size()) png_error(png, "read past the end");
    std::memcpy(out, in->png->data() + in->pos, n);
    in->pos += n;
}

void onError(png_structp png, png_const_charp message) {
    auto* text = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(text, 200, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// No object with a destructor lives between setjmp and the libpng calls.
bool decodeRows(png_structp png, png_infop info, png_bytep* rows, std::uint32_t height) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    if (png_get_image_height(png, info) != height) return false;
    if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
    png_read_update_info(png, info);
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

bool decodeHeader(png_structp png, png_infop info, Decoded& d) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    d.channels = png_get_channels(png, info);
    d.bits = png_get_bit_depth(png, info);
    return true;
}

Decoded decodeWithLibpng(const Bytes& file) {
    Decoded d;
    char message[200] = "";
    for (int pass = 0; pass < 2; ++pass) {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, onError, onWarning);
        png_infop info = png_create_info_struct(png);
        MemoryInput input{&file, 0};
        png_set_read_fn(png, &input, readFromMemory);
        bool ok = false;
        if (pass == 0) {
            ok = decodeHeader(png, info, d);
        } else {
            const std::size_t rowBytes =
                std::size_t{d.width} * static_cast<std::size_t>(d.channels * d.bits / 8);
            d.samples.assign(rowBytes * d.height, 0);
            std::vector<png_bytep> rows(d.height);
            for (std::uint32_t y = 0; y < d.height; ++y) rows[y] = d.samples.data() + y * rowBytes;
            ok = decodeRows(png, info, rows.data(), d.height);
        }
        png_destroy_read_struct(&png, &info, nullptr);
        if (!ok) {
            d.error = message[0] != 0 ? message : "libpng refused the file";
            return d;
        }
    }
    return d;
}

// ---- The table -----------------------------------------------------------------

std::vector<Case> table() {
    std::vector<Case> cases;
    // Every shape at every level: grey, grey and alpha, colour, colour and
    // alpha, which at 8 and 16 bits are 1, 2, 4, 3, 6 and 8 bytes a pixel.
    for (std::uint32_t width : {1u, 2u, 7u}) {
        for (std::uint32_t height : {1u, 29u}) {
            for (int channels : {1, 2, 3, 4}) {
                for (int bits : {8, 16}) {
                    for (PngLevel level : kLevels) {
                        cases.push_back({width, height, channels, bits, level, 3, 4});
                        cases.push_back({width, height, channels, bits, level, 1, 0});
                    }
                }
            }
        }
    }
    // A strip boundary after every row of a small picture, at every level.
    for (int channels : {1, 2, 3, 4}) {
        for (int bits : {8, 16}) {
            for (std::uint32_t rows = 1; rows <= 13; ++rows) {
                cases.push_back({7, 13, channels, bits, kLevels[rows % kLevels.size()], 4, rows});
            }
        }
    }
    // Wide rows, and pictures the encoder cuts into strips by itself.
    for (int channels : {1, 2, 3, 4}) {
        for (int bits : {8, 16}) {
            cases.push_back({1500, 40, channels, bits, PngLevel::Default, 4, 7});
        }
    }
    cases.push_back({1024, 1024, 1, 8, PngLevel::Default, 4, 0});
    cases.push_back({700, 400, 3, 16, PngLevel::Fastest, 5, 0});
    cases.push_back({600, 500, 4, 16, PngLevel::Default, 5, 0});
    return cases;
}

TEST(PngWriter, LibpngDecodesEveryCaseToThePictureGiven) {
    for (const Case& c : table()) {
        SCOPED_TRACE(c.name());
        const Bytes samples = makeSamples(c);
        const Decoded d = decodeWithLibpng(encode(c, samples));
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.bits, c.bits);
        EXPECT_TRUE(d.samples == samples) << "the samples differ";
    }
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

TEST(PngWriter, PythonZlibChecksCrcsAdlerAndSamplesOfEveryCase) {
    if (std::string(FITSFILTER_SYSTEM_PYTHON).empty()) GTEST_SKIP() << "no /usr/bin/python3";
    TempDir dir;
    ASSERT_FALSE(dir.root().empty());
    std::ofstream manifest(dir.path("manifest"));
    int n = 0;
    for (const Case& c : table()) {
        Bytes samples = makeSamples(c);
        const Bytes png = encode(c, samples);
        if (c.bits == 16) {  // the script expects PNG's big-endian order
            for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
                std::uint16_t v;
                std::memcpy(&v, samples.data() + i, 2);
                samples[i] = static_cast<std::uint8_t>(v >> 8);
                samples[i + 1] = static_cast<std::uint8_t>(v);
            }
        }
        const std::string base = dir.path(std::to_string(n++) + "-" + c.name());
        std::ofstream(base + ".png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        std::ofstream(base + ".raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size()));
        manifest << base << ".png " << base << ".raw " << c.width << " " << c.height << " " << c.channels
                 << " " << c.bits << "\n";
    }
    manifest.close();
    const std::string command = std::string(FITSFILTER_SYSTEM_PYTHON) + " " +
                                shellQuote(FITSFILTER_PNG_CHECK) + " " + shellQuote(dir.path("manifest")) +
                                " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;)
        output.append(buffer, got);
    const int status = pclose(pipe);
    std::istringstream lines(output);
    int ok = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ok ", 0) == 0) {
            ++ok;
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ok, n) << output;
}

// The fixture is only a test of the filters if each of the five types is
// chosen for some row, at every pixel size (each has filters of its own).
TEST(PngWriter, TheFixturesExerciseEveryFilterTypeAtEveryPixelSize) {
    std::map<int, std::set<int>> seen;  // bytes per pixel -> filter types chosen
    for (const Case& c : table()) {
        const Bytes samples = makeSamples(c);
        const int bpp = c.channels * c.bits / 8;
        const std::size_t line = std::size_t{c.width} * static_cast<std::size_t>(bpp) + 1;
        Bytes filtered(line * c.height);
        fitshost::filterPngRows(pictureOf(c, samples), 0, c.height, filtered.data());
        for (std::uint32_t y = 0; y < c.height; ++y) seen[bpp].insert(filtered[y * line]);
    }
    for (const int bpp : {1, 2, 3, 4, 6, 8}) {
        EXPECT_EQ(seen[bpp], (std::set<int>{0, 1, 2, 3, 4})) << bpp << " bytes a pixel";
    }
}

// The vector filters must choose and write exactly what the plain ones do:
// a difference would still decode, so only this comparison shows it.
TEST(PngWriter, VectorAndPortableFiltersGiveTheSameBytes) {
    for (const Case& c : table()) {
        SCOPED_TRACE(c.name());
        const Bytes samples = makeSamples(c);
        const std::size_t line = std::size_t{c.width} * static_cast<std::size_t>(c.channels * c.bits / 8) + 1;
        Bytes fast(line * c.height), plain(line * c.height);
        fitshost::filterPngRows(pictureOf(c, samples), 0, c.height, fast.data());
        fitshost::filterPngRows(pictureOf(c, samples), 0, c.height, plain.data(), true);
        ASSERT_TRUE(fast == plain);
    }
}

// Rows whose filter sums tie: the lower filter type wins, as libpng
// chooses. A decoder reads either choice, so only the type bytes show it.
TEST(PngWriter, TiedFilterSumsGoToTheLowerType) {
    // 8-bit grey, 4 x 4, top row first, with the sums of None, Sub, Up,
    // Average and Paeth (the row above the first is zeros):
    const Bytes samples = {
        0, 0, 0, 0,  // all five 0: None
        5, 5, 5, 5,  // 20, 5, 20, 14, 5: Sub and Paeth tie, Sub
        5, 5, 5, 5,  // 20, 5, 0, 3, 0: Up and Paeth tie, Up
        0, 0, 0, 0,  // 0, 0, 20, 8, 5: None and Sub tie, None
    };
    const Case c{4, 4, 1, 8, PngLevel::Default, 1, 0};
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable filters" : "vector filters");
        Bytes filtered(5 * 4);
        fitshost::filterPngRows(pictureOf(c, samples), 0, 4, filtered.data(), portable);
        EXPECT_EQ((Bytes{filtered[0], filtered[5], filtered[10], filtered[15]}), (Bytes{0, 1, 2, 0}));
    }
}

TEST(PngWriter, ASinkFailureStopsTheEncoderAndReachesTheCaller) {
    const Case c{1024, 1024, 1, 8, PngLevel::Default, 4, 16};
    const Bytes samples = makeSamples(c);
    for (std::size_t failAt : {std::size_t{0}, std::size_t{100}, std::size_t{300000}}) {
        std::size_t written = 0;
        fitshost::PngOptions options;
        options.threads = 4;
        options.stripRows = 16;
        EXPECT_THROW(fitshost::encodePng(pictureOf(c, samples), options,
                                         [&](const std::uint8_t*, std::size_t n) {
                                             if (written + n > failAt) throw std::runtime_error("disk full");
                                             written += n;
                                         }),
                     std::runtime_error)
            << "failing after " << failAt << " bytes";
    }
}

// Encodes at the same time share the process's cores; each must still be
// exact, whether it spreads over threads or runs beside the others.
TEST(PngWriter, ConcurrentEncodesShareTheCoresAndEachStaysExact) {
    std::vector<Case> cases;
    for (unsigned i = 0; i < 12; ++i) {
        cases.push_back({300 + 17 * i, 200 + i, i % 2 == 0 ? 1 : 3, i % 3 == 0 ? 16 : 8, PngLevel::Default,
                         i % 4 == 0 ? 1u : 6u, 9});
    }
    std::vector<std::string> errors(cases.size());
    {
        std::vector<std::thread> pool;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            pool.emplace_back([&, i] {
                const Case& c = cases[i];
                const Bytes samples = makeSamples(c);
                Bytes png;
                fitshost::PngOptions options;
                options.threads = c.threads;
                options.stripRows = c.stripRows;
                options.besideOthers = i % 2 == 1;
                fitshost::encodePng(
                    pictureOf(c, samples), options,
                    [&](const std::uint8_t* b, std::size_t n) { png.insert(png.end(), b, b + n); });
                const Decoded d = decodeWithLibpng(png);
                if (!d.error.empty())
                    errors[i] = d.error;
                else if (d.samples != samples)
                    errors[i] = "the samples differ";
            });
        }
        for (auto& t : pool) t.join();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errors[i], "") << cases[i].name();
}

// A picture whose rows are drawn as the strips take them (PngPicture::rows)
// encodes to the same bytes as the same samples given whole, whatever the
// strips and threads; every band asked for lies within the picture.
TEST(PngWriter, RowsDrawnAsEncodedGiveTheSameFile) {
    for (const Case& c :
         {Case{61, 97, 2, 8, PngLevel::Default, 4, 7}, Case{33, 50, 3, 16, PngLevel::Fast, 3, 1},
          Case{40, 9, 1, 8, PngLevel::Small, 1, 0}}) {
        SCOPED_TRACE(c.name());
        const Bytes samples = makeSamples(c);
        const Bytes whole = encode(c, samples);
        fitshost::PngPicture drawn = pictureOf(c, samples);
        const std::size_t rowBytes = drawn.stride;
        drawn.data = nullptr;
        drawn.stride = 0;
        std::atomic<bool> outside{false};
        drawn.rows = [&](std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
            if (first + count > c.height) outside = true;
            std::memcpy(out, samples.data() + first * rowBytes,
                        std::min<std::size_t>(count, c.height - first) * rowBytes);
        };
        fitshost::PngOptions options;
        options.level = c.level;
        options.threads = c.threads;
        options.stripRows = c.stripRows;
        Bytes png;
        fitshost::encodePng(drawn, options,
                            [&](const std::uint8_t* b, std::size_t n) { png.insert(png.end(), b, b + n); });
        EXPECT_FALSE(outside);
        EXPECT_EQ(png, whole);
    }
}

TEST(PngWriter, RefusesPicturesPngCannotHold) {
    const Bytes samples(64, 0);
    auto attempt = [&](std::uint32_t w, std::uint32_t h, int channels, int bits, std::size_t stride) {
        fitshost::PngPicture p{w, h, channels, bits, samples.data(), stride, {}};
        fitshost::encodePng(p, {}, [](const std::uint8_t*, std::size_t) {});
    };
    EXPECT_THROW(attempt(0, 1, 1, 8, 1), std::invalid_argument);
    EXPECT_THROW(attempt(1, 0, 1, 8, 1), std::invalid_argument);
    EXPECT_THROW(attempt(0x80000000u, 1, 1, 8, 0x80000000u), std::invalid_argument);
    EXPECT_THROW(attempt(2, 2, 0, 8, 4), std::invalid_argument);
    EXPECT_THROW(attempt(2, 2, 5, 8, 10), std::invalid_argument);
    EXPECT_THROW(attempt(2, 2, 1, 12, 4), std::invalid_argument);
    EXPECT_THROW(attempt(4, 2, 1, 16, 7), std::invalid_argument);
    EXPECT_NO_THROW(attempt(4, 2, 1, 16, 8));
}

}  // namespace

#endif
