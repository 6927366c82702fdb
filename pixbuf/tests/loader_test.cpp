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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    std::string error;
    GQuark errorDomain = 0;
    int errorCode = -1;
    Bytes pixels;  // rows packed, 3 bytes per pixel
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
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < r.height; ++y) {
        r.pixels.insert(r.pixels.end(), p + static_cast<std::size_t>(y) * stride,
                        p + static_cast<std::size_t>(y) * stride + 3 * static_cast<std::size_t>(r.width));
    }
    g_object_unref(pixbuf);
    return r;
}

Result loadWhole(const fs::path& p) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(p.c_str(), &error);
    return fromPixbuf(pixbuf, error);
}

// Through the incremental loader, by MIME type, in pieces of `piece` bytes.
Result loadInPieces(const Bytes& data, std::size_t piece) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/fits", &error);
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

    // Refused with the filter's message, and without a bitmap for pixels
    // that are not there (measured first, before any other load raises the
    // peak).
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const Result c = loadWhole(claim);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_FALSE(c.loaded);
    EXPECT_NE(c.error.find("truncated"), std::string::npos) << c.error;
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
        }
        EXPECT_EQ(whole.loaded, pieces.loaded) << p << ": " << whole.error << " / " << pieces.error;
        if (whole.loaded && pieces.loaded) {
            EXPECT_EQ(whole.pixels, pieces.pixels) << p;
        }
    }
    EXPECT_GT(refused, 0);
}

// Files written by other software: each shown as the program shows it
// (with the loader's stretch) or refused with the program's message.
TEST_F(Loader, FilesOfOtherSoftwareAreShownOrRefusedAsTheProgramDoes) {
    std::error_code ec;
    if (!fs::is_directory(FITSFILTER_SAMPLES_DIR, ec)) GTEST_SKIP() << FITSFILTER_SAMPLES_DIR << " is absent";
    int files = 0;
    for (const auto& e : fs::directory_iterator(FITSFILTER_SAMPLES_DIR)) {
        if (e.path().extension() != ".fits") continue;
        ++files;
        const Result whole = loadWhole(e.path());
        // What the program says of the same file.
        const std::string command = std::string(FITSFILTER_TOOL) + " convert '" + e.path().string() + "' '" +
                                    (work_ / "program.pgm").string() + "' 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string said;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
        const bool converted = pclose(pipe) == 0;
        EXPECT_EQ(whole.loaded, converted) << e.path() << ": " << whole.error << " / " << said;
        if (!converted) {
            const std::string prefix = "fitsfilter: " + e.path().string() + ": ";
            std::string message = said.substr(0, said.find('\n'));
            if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
            EXPECT_NE(whole.error.find(message), std::string::npos)
                << e.path() << ": " << whole.error << " / " << said;
        }
        EXPECT_EQ(loadInPieces(readFile(e.path()), 1000).pixels, whole.pixels) << e.path();
    }
    EXPECT_GT(files, 0);
}

TEST_F(Loader, AnImageBehindAnEmptyPrimaryIsShownAsTheProgramShowsIt) {
    // An empty primary, then an 8-bit 3 x 2 IMAGE extension: the first
    // image found is the page shown, as the program converts it.
    auto block = [](std::initializer_list<const char*> cards) {
        std::string h;
        for (const char* card : cards) {
            std::string c(card);
            c.resize(80, ' ');
            h += c;
        }
        h.resize(2880, ' ');
        return h;
    };
    std::string file = block({"SIMPLE  =                    T", "BITPIX  =                    8",
                              "NAXIS   =                    0", "EXTEND  =                    T", "END"});
    file += block({"XTENSION= 'IMAGE   '", "BITPIX  =                    8", "NAXIS   =                    2",
                   "NAXIS1  =                    3", "NAXIS2  =                    2",
                   "PCOUNT  =                    0", "GCOUNT  =                    1", "END"});
    std::string data = {10, 20, 30, 40, 50, 60};
    data.resize(2880, '\0');
    file += data;
    const Bytes bytes(file.begin(), file.end());
    const fs::path p = work_ / "behind-empty-primary.fits";
    writeFile(p, bytes);
    const Result whole = loadWhole(p);
    ASSERT_TRUE(whole.loaded) << whole.error;
    EXPECT_EQ(whole.width, 3);
    EXPECT_EQ(whole.height, 2);
    // The file's first row is the picture's bottom row.
    EXPECT_EQ(whole.pixels, (Bytes{40, 40, 40, 50, 50, 50, 60, 60, 60, 10, 10, 10, 20, 20, 20, 30, 30, 30}));
    EXPECT_EQ(loadInPieces(bytes, 1000).pixels, whole.pixels);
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
    // The sample cut inside its first data unit: the filter finds it short.
    const Bytes sample = readFile(FITSFILTER_SAMPLE_FILE);
    const Bytes cut(sample.begin(), sample.begin() + 2880 * 3 + 7);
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
        {"a truncated file", cut, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "truncated"},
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
    // A 16-bit 1000 x 1000 page: about 7 MB with its copy, the filter's
    // page buffer, the bitmap and the 8-bit picture.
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
    EXPECT_EXIT(loadUnder("4M"), ::testing::ExitedWithCode(1),
                "over the memory budget of 4.0 MB \\(FITSFILTER_MEMORY\\)");
    EXPECT_EXIT(loadUnder("64M"), ::testing::ExitedWithCode(0), "");
    // Not a size: the default ceiling (far above 7 MB) stays.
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
