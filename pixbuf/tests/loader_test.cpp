// The FITS loader hosted by gdk-pixbuf inside this test, as in any program
// that reads pictures through it (and, unlike the client tests, under the
// sanitizers too): only gdk-pixbuf's two entry points are exported; every
// hostile file is refused with a message or shown, whole or fed in pieces,
// and never brings the host down; sizes and threads behave.
//
// The loader cache is written here from the loader's own fill_info, as
// gdk-pixbuf-query-loaders writes it, so that no program outside this one
// loads the (possibly sanitized) loader.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "tests/support/FitsBuilder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string quoted(const char* s) { return std::string("\"") + (s != nullptr ? s : "") + "\""; }

// Writes the cache entry of the loader at `path` from its fill_info.
void writeCache(const fs::path& loader, const fs::path& cache) {
    void* handle = dlopen(loader.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto fill = reinterpret_cast<void (*)(GdkPixbufFormat*)>(dlsym(handle, "fill_info"));
    ASSERT_NE(fill, nullptr);
    GdkPixbufFormat info{};
    fill(&info);
    std::ofstream out(cache);
    out << quoted(loader.c_str()) << "\n"
        << quoted(info.name) << " " << info.flags << " " << quoted(info.domain ? info.domain : "gdk-pixbuf")
        << " " << quoted(info.description) << " " << quoted(info.license) << "\n";
    for (gchar** m = info.mime_types; *m != nullptr; ++m) out << quoted(*m) << " ";
    out << "\"\"\n";
    for (gchar** e = info.extensions; *e != nullptr; ++e) out << quoted(*e) << " ";
    out << "\"\"\n";
    for (GdkPixbufModulePattern* p = info.signature; p->prefix != nullptr; ++p) {
        out << quoted(p->prefix) << " " << quoted(p->mask) << " " << p->relevance << "\n";
    }
    out << "\n";
    // The loader stays loaded: gdk-pixbuf opens it again by the same path.
}

class Loader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One folder per process: CTest runs the tests of this file at once.
        work_ = fs::path(::testing::TempDir()) / ("pixbuf_loader_test-" + std::to_string(getpid()));
        fs::create_directories(work_);
        const fs::path cache = work_ / "loaders.cache";
        writeCache(FITSFILTER_PIXBUF_LOADER, cache);
        // Read by gdk-pixbuf once, on its first use.
        setenv("GDK_PIXBUF_MODULE_FILE", cache.c_str(), 1);
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    static fs::path work_;
};
fs::path Loader::work_;

struct Result {
    bool loaded = false;
    int width = 0, height = 0;
    bool alpha = false;
    std::string error;
    GQuark errorDomain = 0;
    int errorCode = -1;
    Bytes pixels;  // rows packed, 3 bytes per pixel (4 with alpha)
};

Result fromPixbuf(GdkPixbuf* pixbuf, GError* error) {
    Result r;
    if (pixbuf == nullptr) {
        r.error = error != nullptr ? error->message : "";
        if (error != nullptr) {
            r.errorDomain = error->domain;
            r.errorCode = error->code;
            g_error_free(error);
        }
        return r;
    }
    r.loaded = true;
    r.width = gdk_pixbuf_get_width(pixbuf);
    r.height = gdk_pixbuf_get_height(pixbuf);
    r.alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const auto rowBytes = static_cast<std::size_t>(gdk_pixbuf_get_n_channels(pixbuf)) * r.width;
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < r.height; ++y) {
        r.pixels.insert(r.pixels.end(), p + static_cast<std::size_t>(y) * stride,
                        p + static_cast<std::size_t>(y) * stride + rowBytes);
    }
    g_object_unref(pixbuf);
    return r;
}

// A picture as grey levels, or grey and alpha: what the program writes to
// PAM, and what a loaded pixbuf holds once its red, green and blue are
// found equal.
struct Grey {
    int width = 0, height = 0;
    int channels = 0;  // 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
    Bytes samples;     // top row first
    bool operator==(const Grey&) const = default;
};

void PrintTo(const Grey& g, std::ostream* os) {
    *os << g.width << " x " << g.height << " x " << g.channels << " {";
    for (std::size_t i = 0; i < g.samples.size() && i < 48; ++i) *os << (i ? " " : "") << int(g.samples[i]);
    *os << (g.samples.size() > 48 ? " ...}" : "}");
}

// The grey picture of a loaded pixbuf; channels 0 when it is not grey.
Grey greyOf(const Result& r) {
    Grey g{r.width, r.height, r.alpha ? 2 : 1, {}};
    const std::size_t n = r.alpha ? 4 : 3;
    for (std::size_t at = 0; at + n <= r.pixels.size(); at += n) {
        if (r.pixels[at] != r.pixels[at + 1] || r.pixels[at] != r.pixels[at + 2]) {
            // A colour picture (a cube of three planes, a demosaiced frame):
            // its samples as they are, as the program's PAM holds them.
            return Grey{r.width, r.height, r.alpha ? 4 : 3, r.pixels};
        }
        g.samples.push_back(r.pixels[at]);
        if (r.alpha) g.samples.push_back(r.pixels[at + 3]);
    }
    return g;
}

// What `fitsfilter convert IN OUT.pam --stretch zscale [options]` makes of
// page 1: the program's view of the file, blanks transparent. Width 0
// when the program refused it; its words are then in `said`.
Grey programView(const fs::path& in, const fs::path& work, const std::string& options = "",
                 std::string* said = nullptr) {
    const fs::path out = work / "program.pam";
    fs::remove(out);
    const std::string command = std::string(FITSFILTER_TOOL) + " convert '" + in.string() + "' '" +
                                out.string() + "' --stretch zscale " + options + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string words;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) words += buffer;
    const bool converted = pclose(pipe) == 0;
    if (said != nullptr) *said = words;
    if (!converted) return {};
    // P7 with WIDTH, HEIGHT, DEPTH, MAXVAL 255 and TUPLTYPE lines, then ENDHDR.
    const Bytes pam = readFile(out);
    const std::string text(pam.begin(), pam.end());
    const std::size_t end = text.find("ENDHDR\n");
    if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return {};
    auto field = [&](const std::string& name) {
        const std::size_t at = text.find("\n" + name + " ");
        return at < end ? std::atoi(text.c_str() + at + name.size() + 2) : 0;
    };
    Grey g{field("WIDTH"), field("HEIGHT"), field("DEPTH"), {}};
    g.samples.assign(pam.begin() + static_cast<std::ptrdiff_t>(end + 7), pam.end());
    return g;
}

Result loadWhole(const fs::path& p) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(p.c_str(), &error);
    return fromPixbuf(pixbuf, error);
}

// Through the incremental loader, by MIME type, in pieces of `piece` bytes.
Result loadInPieces(const Bytes& data, std::size_t piece, const char* mimeType = "image/fits") {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(mimeType, &error);
    if (loader == nullptr) return fromPixbuf(nullptr, error);
    bool ok = true;
    for (std::size_t at = 0; ok && at < data.size(); at += piece) {
        ok = gdk_pixbuf_loader_write(loader, data.data() + at, std::min(piece, data.size() - at), &error) !=
             FALSE;
    }
    GError* closeError = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader, ok ? &closeError : nullptr) != FALSE;
    if (ok && !closed) error = closeError;
    GdkPixbuf* pixbuf = ok && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) g_object_ref(pixbuf);
    g_object_unref(loader);
    return fromPixbuf(pixbuf, error);
}

TEST_F(Loader, ExportsOnlyGdkPixbufsEntryPoints) {
    const std::string nm = FITSFILTER_NM;
    if (nm.empty()) GTEST_SKIP() << "nm (binutils) is missing";
    const std::string command = nm + " -D --defined-only " + FITSFILTER_PIXBUF_LOADER;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        s.erase(s.find_last_not_of("\r\n") + 1);
        const auto space = s.find_last_of(' ');
        const char type = space >= 2 ? s[space - 1] : '?';
        if (type == 'T' || type == 'D' || type == 'B' || type == 'R' || type == 'W' || type == 'V') {
            names.insert(s.substr(space + 1));
        }
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"fill_info", "fill_vtable"}));
}

TEST_F(Loader, TheSampleWholeInPiecesAndItsSize) {
    const Result whole = loadWhole(FITSFILTER_SAMPLE_FILE);
    ASSERT_TRUE(whole.loaded) << whole.error;
    EXPECT_EQ(whole.width, 256);
    EXPECT_EQ(whole.height, 256);
    const Bytes data = readFile(FITSFILTER_SAMPLE_FILE);
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{2880}, std::size_t{997}}) {
        const Result pieces = loadInPieces(data, piece);
        ASSERT_TRUE(pieces.loaded) << pieces.error;
        EXPECT_EQ(pieces.pixels, whole.pixels) << "in pieces of " << piece;
    }
    // Asking for the size alone makes no picture.
    int width = 0, height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(FITSFILTER_SAMPLE_FILE, &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "fits");
    g_free(name);
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 256);
    // A smaller size: made by the loader at that size, proportions kept.
    GError* error = nullptr;
    const Result small =
        fromPixbuf(gdk_pixbuf_new_from_file_at_size(FITSFILTER_SAMPLE_FILE, 100, 40, &error), error);
    ASSERT_TRUE(small.loaded) << small.error;
    EXPECT_EQ(small.width, 40);
    EXPECT_EQ(small.height, 40);
}

TEST_F(Loader, HostileFilesAreRefusedWithAMessageOrShown) {
    std::vector<fs::path> files;
    for (const char* dir : {FITSFILTER_FUZZ_CORPUS, FITSFILTER_REGRESSIONS}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
    }
    ASSERT_FALSE(files.empty());
    // Cuts of the sample: inside the first header, at its end, inside the
    // first data unit, in the second header.
    const Bytes sample = readFile(FITSFILTER_SAMPLE_FILE);
    for (std::size_t cut : {std::size_t{9}, std::size_t{80}, std::size_t{2880}, std::size_t{2880 * 3 + 7},
                            std::size_t{2880 * 47}, sample.size() - 1}) {
        const fs::path p = work_ / ("cut-" + std::to_string(cut) + ".fits");
        writeFile(p, Bytes(sample.begin(),
                           sample.begin() + static_cast<std::ptrdiff_t>(std::min(cut, sample.size()))));
        files.push_back(p);
    }
    // A header that claims far more than the file holds: 1.6 gigapixels in
    // two blocks.
    std::string header;
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    2", "NAXIS1  =                40000",
                             "NAXIS2  =                40000", "END"}) {
        std::string c(card);
        c.resize(80, ' ');
        header += c;
    }
    header.resize(2880 * 2, ' ');
    const fs::path claim = work_ / "claims-1.6-gigapixels.fits";
    writeFile(claim, Bytes(header.begin(), header.end()));

    // Refused as no picture, and without a bitmap for pixels that are not
    // there (measured first, before any other load raises the
    // peak).
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const Result c = loadWhole(claim);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_FALSE(c.loaded);
    EXPECT_NE(c.error.find("data is not in the file"), std::string::npos) << c.error;
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024)
        << "peak grew by " << after.ru_maxrss - before.ru_maxrss << " KiB";
    files.push_back(claim);

    int refused = 0;
    for (const auto& p : files) {
        // The loader answers by signature; every file here gets it.
        Bytes data = readFile(p);
        const std::string signature = "SIMPLE  =";
        if (data.size() < signature.size() || !std::equal(signature.begin(), signature.end(), data.begin())) {
            data.insert(data.begin(), signature.begin(), signature.end());
        }
        const fs::path named = work_ / "hostile.fits";
        writeFile(named, data);
        const Result whole = loadWhole(named);
        const Result pieces = loadInPieces(data, 4096);
        if (!whole.loaded) {
            ++refused;
            EXPECT_FALSE(whole.error.empty()) << p;
            EXPECT_TRUE(g_utf8_validate(whole.error.c_str(), -1, nullptr)) << p;
        }
        EXPECT_EQ(whole.loaded, pieces.loaded) << p << ": " << whole.error << " / " << pieces.error;
        if (whole.loaded && pieces.loaded) {
            EXPECT_EQ(whole.pixels, pieces.pixels) << p;
        }
    }
    EXPECT_GT(refused, 0);
}

// Files written by other software: each shown as the program shows it
// through zscale, or refused with the program's message.
TEST_F(Loader, FilesOfOtherSoftwareAreShownOrRefusedAsTheProgramDoes) {
    std::error_code ec;
    if (!fs::is_directory(FITSFILTER_SAMPLES_DIR, ec)) GTEST_SKIP() << FITSFILTER_SAMPLES_DIR << " is absent";
    int files = 0;
    for (const auto& e : fs::directory_iterator(FITSFILTER_SAMPLES_DIR)) {
        if (e.path().extension() != ".fits") continue;
        ++files;
        SCOPED_TRACE(e.path().filename().string());
        const Result whole = loadWhole(e.path());
        std::string said;
        const Grey program = programView(e.path(), work_, "", &said);
        const bool converted = program.width > 0;
        EXPECT_EQ(whole.loaded, converted) << whole.error << " / " << said;
        if (converted && whole.loaded) {
            EXPECT_EQ(greyOf(whole), program);
        } else if (!converted) {
            const std::string prefix = "fitsfilter: " + e.path().string() + ": ";
            std::string message = said.substr(0, said.find('\n'));
            if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
            EXPECT_NE(whole.error.find(message), std::string::npos) << whole.error << " / " << said;
        }
        EXPECT_EQ(loadInPieces(readFile(e.path()), 1000).pixels, whole.pixels);
    }
    EXPECT_GT(files, 0);
}

// ---- Pages as the loader shows them ----------------------------------------

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An image HDU (the primary, or an IMAGE extension) of the given axes,
// with `cards` (BSCALE, BZERO, BLANK) before END. Integer pages take the
// values as they are; float pages (-32, -64) their IEEE bit patterns.
Bytes imageUnit(bool primary, int bitpix, const std::vector<std::int64_t>& axes,
                const std::vector<double>& values,
                const std::vector<std::pair<const char*, const char*>>& cards = {}, bool extend = false) {
    fits::Builder b;
    if (primary) {
        b.card("SIMPLE", true);
    } else {
        b.card("XTENSION", "'IMAGE   '");
    }
    b.card("BITPIX", bitpix).card("NAXIS", static_cast<std::int64_t>(axes.size()));
    for (std::size_t i = 0; i < axes.size(); ++i) b.card("NAXIS" + std::to_string(i + 1), axes[i]);
    if (primary && extend) b.card("EXTEND", true);
    if (!primary) b.card("PCOUNT", 0).card("GCOUNT", 1);
    for (const auto& [keyword, value] : cards) b.card(keyword, value);
    std::vector<std::int64_t> stored;
    for (double v : values) {
        if (bitpix == -32) {
            stored.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(v)));
        } else if (bitpix == -64) {
            stored.push_back(std::bit_cast<std::int64_t>(v));
        } else {
            stored.push_back(static_cast<std::int64_t>(v));
        }
    }
    return std::move(b.end().samples(bitpix, stored).padData()).bytes();
}

// A w x h sky: a level, a gradient, a fixed noise and a few bright stars,
// so that zscale's interval lies well inside the page's range.
std::vector<double> sky(int w, int h, double level, double spread) {
    std::vector<double> v;
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            v.push_back(level + spread * (0.01 * x + double(seed >> 24) / 255.0));
        }
    }
    for (int star : {w + 3, 5 * w / 2, w * h - w / 2})
        v[static_cast<std::size_t>(star)] = level + 20 * spread;
    return v;
}

// `v` with the values at some indexes replaced.
std::vector<double> withValues(std::vector<double> v,
                               std::initializer_list<std::pair<std::size_t, double>> set) {
    for (const auto& [at, value] : set) v[at] = value;
    return v;
}

Bytes firstBytes(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// A loaded page held to the program's view of the same file, whole and in
// pieces.
void expectTheProgramsView(const fs::path& p, const Result& whole, const fs::path& work) {
    ASSERT_TRUE(whole.loaded) << whole.error;
    std::string said;
    const Grey want = programView(p, work, "", &said);
    ASSERT_GT(want.width, 0) << said;
    EXPECT_EQ(greyOf(whole), want);
    EXPECT_EQ(loadInPieces(readFile(p), 1000).pixels, whole.pixels);
}

// Every depth, scaled or not, with and without blanks: shown by its
// physical values through zscale, as the program shows it; blanks (BLANK,
// NaN, +-Inf) transparent in an RGBA pixbuf, any other pixel opaque.
TEST_F(Loader, EveryDepthIsShownThroughZscaleOnItsPhysicalValues) {
    constexpr int w = 37, h = 23;
    struct Case {
        const char* what;
        int bitpix;
        std::vector<double> values;
        std::vector<std::pair<const char*, const char*>> cards;
        std::vector<std::size_t> blanks;  // file order
    };
    const std::vector<Case> cases = {
        {"8-bit", 8, sky(w, h, 90, 20), {}, {}},
        {"16-bit unsigned (BZERO 32768)", 16, sky(w, h, 3000, 300), {{"BZERO", "32768"}}, {}},
        {"16-bit scaled", 16, sky(w, h, -2000, 900), {{"BSCALE", "0.25"}, {"BZERO", "-40.5"}}, {}},
        {"16-bit with BLANK",
         16,
         withValues(sky(w, h, 100, 50), {{0, -32768}, {w * 7 + 3, -32768}}),
         {{"BLANK", "-32768"}},
         {0, w * 7 + 3}},
        {"32-bit", 32, sky(w, h, -100000, 40000), {}, {}},
        {"64-bit", 64, sky(w, h, 1e12, 1e9), {}, {}},
        {"float32 with NaN and infinities",
         -32,
         withValues(sky(w, h, 0.5, 0.01), {{1, kNaN}, {w, kInf}, {w * h - 1, -kInf}}),
         {},
         {1, w, w * h - 1}},
        {"float64", -64, sky(w, h, -1e-3, 1e-6), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = work_ / "depth.fits";
        writeFile(p, imageUnit(true, c.bitpix, {w, h}, c.values, c.cards));
        const Result whole = loadWhole(p);
        expectTheProgramsView(p, whole, work_);
        EXPECT_EQ(whole.alpha, !c.blanks.empty());
        if (!whole.alpha) continue;
        // The file's first row is the picture's bottom row.
        for (std::size_t at = 0; at < c.values.size(); ++at) {
            const std::size_t x = at % w, y = h - 1 - at / w;
            const bool blank = std::find(c.blanks.begin(), c.blanks.end(), at) != c.blanks.end();
            EXPECT_EQ(whole.pixels[4 * (y * w + x) + 3], blank ? 0 : 255) << "pixel " << at << " of the file";
        }
    }
}

// Colour as the program shows it: a cube of three planes (with a blank in
// one plane), a camera's mosaic with its pattern moved by an offset, and
// a mosaic stored top row first.
TEST_F(Loader, CubesAndMosaicsAreShownInColourAsTheProgramShowsThem) {
    constexpr int w = 24, h = 18;
    std::vector<double> cube;
    for (int plane = 0; plane < 3; ++plane) {
        const std::vector<double> p = sky(w, h, 1000.0 * (plane + 1), 100);
        cube.insert(cube.end(), p.begin(), p.end());
    }
    cube[static_cast<std::size_t>(w * h + 5)] = kNaN;
    struct Case {
        const char* what;
        Bytes file;
        int channels;
    };
    const std::vector<Case> cases = {
        {"float cube of three planes", imageUnit(true, -32, {w, h, 3}, cube), 4},
        {"16-bit mosaic, GRBG moved by XBAYROFF",
         imageUnit(true, 16, {w, h}, sky(w, h, 2000, 800), {{"BAYERPAT", "'GRBG'"}, {"XBAYROFF", "1"}}), 3},
        {"8-bit mosaic stored top row first",
         imageUnit(true, 8, {w, h}, sky(w, h, 120, 40), {{"BAYERPAT", "'RGGB'"}, {"ROWORDER", "'TOP-DOWN'"}}),
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = work_ / "colour.fits";
        writeFile(p, c.file);
        const Result whole = loadWhole(p);
        ASSERT_TRUE(whole.loaded) << whole.error;
        const Grey shown = greyOf(whole);
        EXPECT_EQ(shown.channels, c.channels);
        EXPECT_EQ(shown, programView(p, work_));
    }
}

// A page of blanks alone has no interval to show: a fully transparent
// picture, not a refusal.
TEST_F(Loader, APageOfBlanksIsAFullyTransparentPicture) {
    struct Case {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        {"float32, all NaN", imageUnit(true, -32, {5, 4}, std::vector<double>(20, kNaN))},
        {"16-bit, all BLANK", imageUnit(true, 16, {5, 4}, std::vector<double>(20, 7), {{"BLANK", "7"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = work_ / "blanks.fits";
        writeFile(p, c.file);
        const Result whole = loadWhole(p);
        ASSERT_TRUE(whole.loaded) << whole.error;
        EXPECT_EQ(whole.width, 5);
        EXPECT_EQ(whole.height, 4);
        ASSERT_TRUE(whole.alpha);
        for (std::size_t at = 3; at < whole.pixels.size(); at += 4) EXPECT_EQ(whole.pixels[at], 0) << at / 4;
        EXPECT_EQ(loadInPieces(c.file, 1000).pixels, whole.pixels);
    }
}

// Images that are no pictures (an empty primary, a 1-D array, an image
// without pixels) are passed over: the first picture of the file is shown,
// as the program shows its page 1.
TEST_F(Loader, TheFirstPictureOfTheFileIsShown) {
    struct Case {
        const char* what;
        Bytes file;
        int width, height;
    };
    const Case cases[] = {
        {"an 8-bit image behind an empty primary",
         fits::join({fits::emptyPrimary(), imageUnit(false, 8, {3, 2}, {10, 20, 30, 40, 50, 60})}), 3, 2},
        {"a float image behind a 1-D primary",
         fits::join({imageUnit(true, 16, {10}, std::vector<double>(10, 4), {}, true),
                     imageUnit(false, -32, {6, 4}, withValues(sky(6, 4, 1.0, 0.5), {{7, kNaN}}))}),
         6, 4},
        {"a 32-bit image behind an empty image",
         fits::join(
             {imageUnit(true, 16, {7, 0}, {}, {}, true), imageUnit(false, 32, {4, 5}, sky(4, 5, 0, 1e6))}),
         4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = work_ / "first-picture.fits";
        writeFile(p, c.file);
        const Result whole = loadWhole(p);
        expectTheProgramsView(p, whole, work_);
        EXPECT_EQ(whole.width, c.width);
        EXPECT_EQ(whole.height, c.height);
    }
}

// A file whose images are none of them pictures is refused as corrupt,
// with the program's words.
TEST_F(Loader, AFileWithNoPictureIsRefusedWithTheProgramsWords) {
    struct Case {
        const char* what;
        Bytes file;
        const char* words;
    };
    const Case cases[] = {
        {"a 1-D primary", imageUnit(true, 16, {10}, std::vector<double>(10, 4)), "1-D array of 10 values"},
        {"an empty image and a 1-D extension",
         fits::join({imageUnit(true, 8, {0, 3}, {}, {}, true), imageUnit(false, -32, {4}, {1, 2, 3, 4})}),
         "empty image"},
        {"an image whose data is not in the file",
         firstBytes(imageUnit(true, 16, {64, 64}, std::vector<double>(64 * 64, 1)), 2880 + 100),
         "data is not in the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = work_ / "no-picture.fits";
        writeFile(p, c.file);
        std::string said;
        EXPECT_EQ(programView(p, work_, "", &said).width, 0);
        const std::string message = said.substr(said.find(": ", said.find(p.filename().string())) + 2);
        for (const Result& r : {loadWhole(p), loadInPieces(c.file, 1000)}) {
            EXPECT_FALSE(r.loaded);
            EXPECT_EQ(r.errorDomain, GDK_PIXBUF_ERROR);
            EXPECT_EQ(r.errorCode, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
            EXPECT_NE(r.error.find("no picture"), std::string::npos) << r.error;
            EXPECT_NE(r.error.find(c.words), std::string::npos) << r.error;
            EXPECT_NE(r.error.find(message.substr(0, message.find('\n'))), std::string::npos)
                << r.error << " / " << said;
        }
    }
}

// A refusal that quotes the file's cards, whose bytes may be anything, is
// still a GError's UTF-8 text: control characters escaped as the program
// escapes them, and a byte of no UTF-8 sequence replaced.
TEST_F(Loader, AMessageQuotingTheFilesBytesIsUTF8WithoutControls) {
    const Bytes file =
        fits::join({fits::emptyPrimary(), imageUnit(false, 16, {4, 4}, std::vector<double>(16, 1),
                                                    {{"EXTNAME", "'SC\xe9I\x1b[2J'"}, {"BSCALE", "\xffX"}})});
    const fs::path p = work_ / "card-bytes.fits";
    writeFile(p, file);
    for (const Result& r : {loadWhole(p), loadInPieces(file, 1000)}) {
        EXPECT_FALSE(r.loaded);
        EXPECT_EQ(r.errorCode, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
        EXPECT_TRUE(g_utf8_validate(r.error.c_str(), -1, nullptr)) << r.error;
        EXPECT_NE(r.error.find("SC\xEF\xBF\xBDI\\x1b[2J"), std::string::npos) << r.error;
        EXPECT_NE(r.error.find("BSCALE = \xEF\xBF\xBDX is not a finite real number"), std::string::npos)
            << r.error;
    }
}

// A thumbnail keeps the blanks transparent: a box of blanks alone stays
// clear, a box without any stays opaque, and every pixel is the program's.
TEST_F(Loader, AThumbnailOfAPictureWithBlanksKeepsThemTransparent) {
    constexpr int w = 64, h = 48;
    std::vector<double> values = sky(w, h, 10, 2);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) values[static_cast<std::size_t>(y * w + x)] = kNaN;
    }
    const fs::path p = work_ / "thumbnail-blanks.fits";
    writeFile(p, imageUnit(true, -32, {w, h}, values));
    GError* error = nullptr;
    const Result small = fromPixbuf(gdk_pixbuf_new_from_file_at_size(p.c_str(), 16, 16, &error), error);
    ASSERT_TRUE(small.loaded) << small.error;
    EXPECT_EQ(small.width, 16);
    EXPECT_EQ(small.height, 12);
    ASSERT_TRUE(small.alpha);
    // Each thumbnail pixel covers 4 x 4 of the page; the blanks fill the
    // bottom-left 2 x 2 of them (the file's first rows are the bottom).
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 16; ++x) {
            const bool blank = x < 2 && y >= 10;
            EXPECT_EQ(small.pixels[4 * (y * 16 + x) + 3], blank ? 0 : 255) << x << ", " << y;
        }
    }
    EXPECT_EQ(greyOf(small), programView(p, work_, "--thumbnail 16"));
}

// Files compressed whole reach the loader by the types their names have
// (application/x-gzip-compressed-fits, ...), whatever they hold: FITS is
// expanded and shown as the plain file, anything else refused as corrupt
// (a picture, text, noise, a stream cut short), in the hosting process.
TEST_F(Loader, CompressedFilesByTheirTypesAreShownOrRefused) {
    struct Compression {
        const char* tool;
        const char* mimeType;
    };
    const Compression compressions[] = {{"gzip", "application/x-gzip-compressed-fits"},
                                        {"bzip2", "application/x-bzip2-compressed-fits"},
                                        {"xz", "application/x-xz-compressed-fits"}};
    const Bytes sample = readFile(FITSFILTER_SAMPLE_FILE);
    const Result plain = loadInPieces(sample, 1 << 20);
    ASSERT_TRUE(plain.loaded) << plain.error;
    Bytes noise(5000);
    std::uint32_t seed = 99;
    for (auto& b : noise) b = static_cast<unsigned char>((seed = seed * 1664525u + 1013904223u) >> 24);
    const std::string text = "SIMPLE  = T, but this is a letter, not a header.\n";
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const Compression& c : compressions) {
        SCOPED_TRACE(c.tool);
        auto compressed = [&](const Bytes& data) {
            const fs::path in = work_ / "to-compress", out = work_ / "compressed";
            writeFile(in, data);
            const std::string command =
                std::string(c.tool) + " -c < '" + in.string() + "' > '" + out.string() + "'";
            return std::system(command.c_str()) == 0 ? readFile(out) : Bytes{};
        };
        const Bytes fits = compressed(sample);
        if (fits.empty()) GTEST_SKIP() << c.tool << " is missing";
        const Result shown = loadInPieces(fits, 4096, c.mimeType);
        ASSERT_TRUE(shown.loaded) << shown.error;
        EXPECT_EQ(shown.pixels, plain.pixels);
        const std::pair<const char*, Bytes> refused[] = {
            {"a picture", compressed(png)},
            {"text", compressed(Bytes(text.begin(), text.end()))},
            {"noise", compressed(noise)},
            {"FITS cut short", firstBytes(fits, fits.size() / 2)},
        };
        for (const auto& [what, data] : refused) {
            SCOPED_TRACE(what);
            const Result r = loadInPieces(data, 4096, c.mimeType);
            EXPECT_FALSE(r.loaded);
            EXPECT_EQ(r.errorDomain, GDK_PIXBUF_ERROR);
            EXPECT_EQ(r.errorCode, GDK_PIXBUF_ERROR_CORRUPT_IMAGE) << r.error;
            EXPECT_FALSE(r.error.empty());
        }
    }
}

// Damaged and hostile tile-compressed files, in the process that hosts the
// loader (under the sanitizers too): each refused as corrupt, with the
// fault named, whole and in pieces; an image too large to hold as too large.
TEST_F(Loader, HostileTileFilesAreRefusedInsideTheHost) {
    if (std::string(FITSFILTER_SYSTEM_PYTHON).empty()) GTEST_SKIP() << "no system Python with astropy";
    const fs::path tiles = work_ / "tiles";
    fs::create_directories(tiles);
    const std::string command = std::string(FITSFILTER_SYSTEM_PYTHON) + " '" + FITSFILTER_TILE_FIXTURES +
                                "' '" + tiles.string() + "'";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the tile fixtures need astropy and fpack";
    struct Case {
        std::string name;
        std::string words;
        int code;
    };
    std::vector<Case> cases;
    for (const auto& [list, code] : {std::pair{"hostile.txt", int(GDK_PIXBUF_ERROR_CORRUPT_IMAGE)},
                                     std::pair{"large.txt", int(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY)}}) {
        std::ifstream in(tiles / list);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty())
                cases.push_back({line.substr(0, line.find('|')), line.substr(line.find('|') + 1), code});
        }
    }
    ASSERT_GT(cases.size(), 10u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result whole = loadWhole(tiles / c.name);
        EXPECT_FALSE(whole.loaded);
        EXPECT_EQ(whole.errorDomain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(whole.errorCode, c.code) << whole.error;
        EXPECT_NE(whole.error.find(c.words), std::string::npos) << whole.error;
        const Result pieces = loadInPieces(readFile(tiles / c.name), 4096);
        EXPECT_FALSE(pieces.loaded);
        EXPECT_NE(whole.error.find(pieces.error), std::string::npos) << pieces.error;
    }
}

TEST_F(Loader, ACorruptFileAndOneOverTheBudgetAreToldApartByTheirErrorCodes) {
    auto block = [](std::initializer_list<std::string> cards) {
        std::string h;
        for (std::string c : cards) {
            c.resize(80, ' ');
            h += c;
        }
        h += std::string("END").append(77, ' ');
        h.resize((h.size() + 2879) / 2880 * 2880, ' ');
        return h;
    };
    // The sample cut inside its first data unit, and inside its first
    // header.
    const Bytes sample = readFile(FITSFILTER_SAMPLE_FILE);
    const Bytes cut(sample.begin(), sample.begin() + 2880 * 3 + 7);
    const Bytes cutHeader(sample.begin(), sample.begin() + 200);
    // A tile-compressed image declared 2147483647 pixels a side: more than
    // the format's offsets reach, refused as too large before a tile is read.
    std::string tiles = block({"SIMPLE  =                    T", "BITPIX  =                    8",
                               "NAXIS   =                    0", "EXTEND  =                    T"});
    tiles += block(
        {"XTENSION= 'BINTABLE'", "BITPIX  =                    8", "NAXIS   =                    2",
         "NAXIS1  =                    8", "NAXIS2  =                    1", "PCOUNT  =                    0",
         "GCOUNT  =                    1", "TFIELDS =                    1", "TTYPE1  = 'COMPRESSED_DATA'",
         "TFORM1  = '1PB(0)  '", "ZIMAGE  =                    T", "ZCMPTYPE= 'GZIP_1  '",
         "ZBITPIX =                    8", "ZNAXIS  =                    2", "ZNAXIS1 =           2147483647",
         "ZNAXIS2 =           2147483647", "ZTILE1  =           2147483647",
         "ZTILE2  =           2147483647"});
    tiles.append(2880, '\0');
    struct Case {
        const char* what;
        Bytes file;
        int code;
        std::string word;
    };
    const Case cases[] = {
        {"a file cut in its data", cut, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "data is not in the file"},
        {"a file cut in its header", cutHeader, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "truncated"},
        {"an image too large to hold", Bytes(tiles.begin(), tiles.end()),
         GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "over the 2 GiB limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = work_ / "refused.fits";
        writeFile(p, c.file);
        for (const Result& r : {loadWhole(p), loadInPieces(c.file, 4096)}) {
            EXPECT_FALSE(r.loaded);
            EXPECT_EQ(r.errorDomain, GDK_PIXBUF_ERROR);
            EXPECT_EQ(r.errorCode, c.code) << r.error;
            EXPECT_NE(r.error.find(c.word), std::string::npos) << r.error;
        }
    }
}

// The loader's budget is read once per process, on its first load: each
// ceiling is tried in a process of its own (a death test's child, which
// runs this test alone and exits with what it saw).
TEST_F(Loader, TheMemoryCeilingIsTheVariableWhenItIsASize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A 16-bit 1000 x 1000 page: about 3 MB with its copy (2 MB) and the
    // 8-bit picture.
    std::string file;
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                   16",
                             "NAXIS   =                    2", "NAXIS1  =                 1000",
                             "NAXIS2  =                 1000", "END"}) {
        std::string c(card);
        c.resize(80, ' ');
        file += c;
    }
    file.resize(2880, ' ');
    for (int i = 0; i < 1000 * 1000; ++i) {
        file += static_cast<char>(i % 7);
        file += static_cast<char>(i % 251);
    }
    file.resize((file.size() + 2879) / 2880 * 2880, '\0');
    const fs::path p = work_ / "sixteen-bit-1000.fits";
    writeFile(p, Bytes(file.begin(), file.end()));

    // Exits 0 when the file loaded, 1 when it was refused for memory, 2
    // otherwise; the message goes to standard error for the regex.
    auto loadUnder = [&](const char* value) {
        setenv("FITSFILTER_MEMORY", value, 1);
        const Result r = loadWhole(p);
        std::fprintf(stderr, "%s\n", r.error.c_str());
        std::error_code ec;
        fs::remove_all(work_, ec);  // the child's own folder; it exits before the suite's tear-down
        std::_Exit(r.loaded ? 0 : r.errorCode == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY ? 1 : 2);
    };
    EXPECT_EXIT(loadUnder("2M"), ::testing::ExitedWithCode(1),
                "over the memory budget of 2.0 MB \\(FITSFILTER_MEMORY\\)");
    EXPECT_EXIT(loadUnder("64M"), ::testing::ExitedWithCode(0), "");
    // Not a size: the default ceiling (far above 3 MB) stays.
    EXPECT_EXIT(loadUnder("lots"), ::testing::ExitedWithCode(0), "");
}

TEST_F(Loader, ThreadsLoadAtOnce) {
    const Result one = loadWhole(FITSFILTER_SAMPLE_FILE);
    ASSERT_TRUE(one.loaded) << one.error;
    std::vector<Result> results(8);
    {
        std::vector<std::jthread> threads;
        for (auto& r : results) threads.emplace_back([&r] { r = loadWhole(FITSFILTER_SAMPLE_FILE); });
    }
    for (const auto& r : results) EXPECT_EQ(r.pixels, one.pixels) << r.error;
}

}  // namespace
