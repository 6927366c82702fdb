// The built module as a host sees it: loaded with dlopen, fltInfo found by
// its unmangled name, run through the real kernel on FITS files written by
// other software, with every page's geometry checked against CFITSIO; and
// the module's shape: three exported names, no initialisers, no writable
// data of its own, no C++ runtime behind it.
#include "host/filter.h"
#include "host/kernel.h"
#include "support/Cfitsio.h"
#include "support/Module.h"
#include "support/SampleSets.h"

#include <fcntl.h>
#include <fitsio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

constexpr std::int32_t kUnwritten = -77;

struct Geometry {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bitsPerPixel = 0;
};

// What fltInfo should report for a file, worked out from CFITSIO's reading
// of it: the status, and on success every page in order.
struct Expected {
    std::int32_t status = kStatusOk;
    std::vector<Geometry> pages;
    std::string error;  // set when CFITSIO itself could not read the file
};

bool supportedDepth(int bitpix) { return bitpix == 8 || bitpix == 16 || bitpix == 32; }

Expected expectedFromCfitsio(const std::string& path) {
    Expected e;
    const support::CfitsioFile file = support::readWithCfitsio(path, support::CfitsioSamples::kSkip);
    if (file.hdus.empty()) {
        e.error = "CFITSIO cannot open " + path;
        return e;
    }
    const support::CfitsioHdu& primary = file.hdus[0];
    const auto& naxes = primary.axes;
    const int naxis = std::min(primary.naxis, 9);
    const bool extraAxis =
        std::any_of(naxes.begin() + 3, naxes.begin() + std::max(naxis, 3), [](long n) { return n > 1; });
    if (!supportedDepth(primary.bitpix)) {
        e.status = kStatusBadDepth;
    } else if (naxis == 0) {
        e.status = kStatusNoAxes;
    } else if (naxis >= 3 && naxes[2] > 1 && primary.bitpix != 8) {
        e.status = kStatusBadFormat;
    } else if (extraAxis) {
        e.status = kStatusExtraAxis;
    } else {
        e.pages.push_back({std::int32_t(naxes[0]), naxis >= 2 ? std::int32_t(naxes[1]) : 1, primary.bitpix});
    }
    // Every IMAGE extension with axes, and none beyond the second larger
    // than 1, is one more page; one of an unsupported depth fails the file.
    for (std::size_t i = 1; e.status == kStatusOk && primary.extend && i < file.hdus.size(); ++i) {
        const support::CfitsioHdu& hdu = file.hdus[i];
        if (hdu.xtension.rfind("IMAGE", 0) != 0) continue;
        if (!supportedDepth(hdu.bitpix)) {
            e.status = kStatusBadDepth;
            break;
        }
        const int axes = std::min(hdu.naxis, 9);
        if (axes == 0 || std::any_of(hdu.axes.begin() + 2, hdu.axes.begin() + std::max(axes, 2),
                                     [](long n) { return n > 1; }))
            continue;
        e.pages.push_back({std::int32_t(hdu.axes[0]), axes >= 2 ? std::int32_t(hdu.axes[1]) : 1, hdu.bitpix});
    }
    if (file.status != 0) e.error = "CFITSIO status " + std::to_string(file.status) + " on " + path;
    if (e.status != kStatusOk) e.pages.clear();
    return e;
}

std::vector<std::string> sampleFiles(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".fits") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::uint64_t bitmapBytes(const Geometry& g) {
    const std::uint64_t stride = ((std::uint64_t(g.bitsPerPixel) * std::uint32_t(g.width) + 31) / 32) * 4;
    return stride * std::uint32_t(g.height);
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

struct Reported {
    std::int32_t status = 0;
    InfoRecord info{};
    ReadOptions options{};
};

// fltInfo on a file the host opened with the real kernel, asking for page.
// The handle must still be open afterwards; the host closes it.
Reported describe(const Module& module, const std::string& path, std::int32_t page) {
    Reported r;
    r.info.totalPages = kUnwritten;
    r.info.pageNumber = kUnwritten;
    r.options = {0xA5A5A5A5u, 7u, page};
    const std::int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    EXPECT_GE(handle, 0) << path;
    if (handle < 0) return r;
    InfoRequest request{handle, &r.info, &r.options};
    r.status = module.info(&request);
    EXPECT_NE(fcntl(handle, F_GETFD), -1) << path << ": the host's handle was closed";
    EXPECT_EQ(kernelClose(handle), 0) << path;
    return r;
}

// Over each sample set (support/SampleSets.h): the files astropy writes at
// test time and, where present, the shared folder.
class ModuleInfo : public ::testing::TestWithParam<const char*> {
protected:
    Module module{FITSFILTER_MODULE_PATH};
    void SetUp() override { ASSERT_TRUE(module.ok()) << module.error(); }
};

INSTANTIATE_TEST_SUITE_P(Samples, ModuleInfo, ::testing::Values(samples::kGenerated, samples::kShared),
                         [](const auto& param) { return std::string(param.param); });

TEST_P(ModuleInfo, EverySampleAgreesWithCfitsio) {
    SAMPLE_SET_DIR(folder, GetParam());
    const std::vector<std::string> files = sampleFiles(folder);
    ASSERT_GE(files.size(), 9u) << "samples missing from " << folder;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const Expected expected = expectedFromCfitsio(path);
        ASSERT_TRUE(expected.error.empty()) << expected.error;
        const std::size_t descriptorsBefore = openDescriptors();
        const Reported first = describe(module, path, 1);
        EXPECT_EQ(openDescriptors(), descriptorsBefore) << "fltInfo left a file of its own open";
        ASSERT_EQ(first.status, expected.status);
        if (expected.status != kStatusOk) {
            EXPECT_EQ(first.options.pageNumber, 1);
            EXPECT_EQ(first.info.pageNumber, kUnwritten) << "InfoRecord written on failure";
            continue;
        }
        const std::int32_t pages = std::int32_t(expected.pages.size());
        for (std::int32_t page = 1; page <= pages; ++page) {
            const Reported r = describe(module, path, page);
            const Geometry& g = expected.pages[page - 1];
            ASSERT_EQ(r.status, kStatusOk) << "page " << page;
            EXPECT_EQ(r.info.pageNumber, page);
            EXPECT_EQ(r.info.width, g.width) << "page " << page;
            EXPECT_EQ(r.info.height, g.height) << "page " << page;
            EXPECT_EQ(r.info.bitsPerPixel, g.bitsPerPixel) << "page " << page;
            EXPECT_EQ(r.info.byteSize, bitmapBytes(g)) << "page " << page;
            EXPECT_EQ(r.info.formatCode, kFormatFits);
            EXPECT_EQ(r.info.orientation, kOrientationFileOrder);
            EXPECT_EQ(r.info.passThrough1, 0xA5A5A5A5u);
            EXPECT_EQ(r.info.passThrough2, 7u);
            EXPECT_EQ(r.info.totalPages, pages > 1 ? pages : kUnwritten) << "page " << page;
        }
        // Beyond the last page: clamped to it.
        const Reported beyond = describe(module, path, pages + 4);
        EXPECT_EQ(beyond.status, kStatusOk);
        EXPECT_EQ(beyond.options.pageNumber, pages);
        EXPECT_EQ(beyond.info.width, expected.pages.back().width);
    }
}

TEST_P(ModuleInfo, NamedSamples) {
    SAMPLE_SET_DIR(dir, GetParam());
    EXPECT_EQ(describe(module, dir + "/test0.fits", 1).status, kStatusNoAxes);
    EXPECT_EQ(describe(module, dir + "/arange.fits", 1).status, kStatusBadFormat);

    const Reported cube = describe(module, dir + "/cube8-astropy.fits", 1);
    ASSERT_EQ(cube.status, kStatusOk);
    EXPECT_EQ(cube.info.width, 64);
    EXPECT_EQ(cube.info.height, 48);
    EXPECT_EQ(cube.info.colorOrder, kColorOrderGrey8);

    // 16-bit primary, 8-bit IMAGE, a table stepped over, 32-bit IMAGE.
    const std::string mef = dir + "/mef-astropy.fits";
    const Expected fromCfitsio = expectedFromCfitsio(mef);
    ASSERT_EQ(fromCfitsio.pages.size(), 3u);
    const std::int32_t colorOrders[] = {kColorOrderOther, kColorOrderGrey8, kColorOrderGrey32};
    for (std::int32_t page = 1; page <= 3; ++page) {
        const Reported r = describe(module, mef, page);
        ASSERT_EQ(r.status, kStatusOk);
        EXPECT_EQ(r.info.totalPages, 3);
        EXPECT_EQ(r.info.width, fromCfitsio.pages[page - 1].width);
        EXPECT_EQ(r.info.height, fromCfitsio.pages[page - 1].height);
        EXPECT_EQ(r.info.colorOrder, colorOrders[page - 1]);
    }

    // NAXIS1 = 777777701 over no rows: nothing to allocate.
    const Reported zero = describe(module, dir + "/zerowidth.fits", 1);
    ASSERT_EQ(zero.status, kStatusOk);
    EXPECT_EQ(zero.info.width, 777777701);
    EXPECT_EQ(zero.info.height, 0);
    EXPECT_EQ(zero.info.byteSize, 0u);
    EXPECT_EQ(zero.info.totalPages, kUnwritten);
}

// ---- The module's shape --------------------------------------------------------

// The lines a command prints; empty when it cannot run.
std::vector<std::string> commandLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[4096];
    std::string pending;
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        pending += buffer;
        if (!pending.empty() && pending.back() == '\n') {
            pending.pop_back();
            lines.push_back(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) lines.push_back(pending);
    pclose(pipe);
    return lines;
}

struct Symbol {
    char type = '?';
    std::string name;
};

// nm output lines "[address] type name", version suffixes cut off.
std::vector<Symbol> symbols(const std::string& options) {
    std::vector<Symbol> out;
    for (const std::string& line :
         commandLines(std::string(FITSFILTER_NM) + " " + options + " '" + FITSFILTER_MODULE_PATH + "'")) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        if (parts.size() < 2) continue;
        Symbol s;
        s.type = parts[parts.size() - 2][0];
        s.name = parts.back().substr(0, parts.back().find('@'));
        out.push_back(s);
    }
    return out;
}

std::string readelfTool() {
    std::string nm = FITSFILTER_NM;
    if (nm.size() >= 2 && nm.compare(nm.size() - 2, 2, "nm") == 0) {
        const std::string candidate = nm.substr(0, nm.size() - 2) + "readelf";
        if (fs::exists(candidate)) return candidate;
    }
    return "readelf";
}

// A sanitizer build instruments the module: its runtime adds constructors,
// and its checks call into the C++ runtime. The shape holds for plain builds.
bool instrumented() {
    for (const Symbol& s : symbols("-D --undefined-only")) {
        for (const char* prefix : {"__asan_", "__ubsan_", "__tsan_", "__msan_", "__sanitizer_"})
            if (s.name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

TEST(ModuleShape, ExportsExactlyTheThreeEntryPoints) {
    ASSERT_STRNE(FITSFILTER_NM, "") << "nm not found at configure time";
    std::vector<std::string> names;
    for (const Symbol& s : symbols("-D --defined-only")) names.push_back(s.name);
    EXPECT_THAT(names, UnorderedElementsAre("fltInfo", "fltLoad", "fltSave"));
}

TEST(ModuleShape, NoInitialisersAndNoWritableDataOfItsOwn) {
    ASSERT_STRNE(FITSFILTER_NM, "") << "nm not found at configure time";
    if (instrumented()) GTEST_SKIP() << "sanitizer build: instrumentation adds its own initialisers";
    const std::vector<Symbol> all = symbols("");
    ASSERT_FALSE(all.empty()) << "no symbol table: the module was stripped";
    // What the toolchain's start files put into every shared object.
    const std::set<std::string> startFiles = {"completed.0", "completed.1"};
    const std::string writable = "bBdDgGsSvV";
    for (const Symbol& s : all) {
        EXPECT_EQ(s.name.find("_GLOBAL__sub_I_"), std::string::npos) << "static initialiser " << s.name;
        EXPECT_EQ(s.name.find("_GLOBAL__sub_D_"), std::string::npos) << "static finaliser " << s.name;
        if (writable.find(s.type) == std::string::npos) continue;
        EXPECT_TRUE(s.name.front() == '_' || startFiles.count(s.name) != 0)
            << "writable data symbol " << s.type << " " << s.name;
    }
    // The only constructor is the start files' own frame_dummy: one pointer.
    bool sawInitArray = false;
    for (const std::string& line : commandLines(readelfTool() + " -S -W '" + FITSFILTER_MODULE_PATH + "'")) {
        std::istringstream fields(line.substr(line.find(']') == std::string::npos ? 0 : line.find(']') + 1));
        std::string name, type, address, offset, size;
        fields >> name >> type >> address >> offset >> size;
        if (name != ".init_array") continue;
        sawInitArray = true;
        EXPECT_EQ(std::stoul(size, nullptr, 16), sizeof(void*)) << line;
    }
    EXPECT_TRUE(sawInitArray) << "no .init_array listed by readelf -S";
}

TEST(ModuleShape, NeedsOnlyTheKernelAndTheCLibrary) {
    ASSERT_STRNE(FITSFILTER_NM, "") << "nm not found at configure time";
    if (instrumented()) GTEST_SKIP() << "sanitizer build: instrumentation needs the C++ runtime";
    std::vector<std::string> needed;
    for (const std::string& line : commandLines(readelfTool() + " -d '" + FITSFILTER_MODULE_PATH + "'")) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('[');
        const auto close = line.find(']');
        if (open != std::string::npos && close != std::string::npos)
            needed.push_back(line.substr(open + 1, close - open - 1));
    }
    ASSERT_FALSE(needed.empty()) << "readelf -d listed no NEEDED entry";
    for (const std::string& lib : needed) {
        EXPECT_TRUE(lib.rfind("libpemrox.so", 0) == 0 || lib.rfind("libc.so", 0) == 0) << "needs " << lib;
    }
    // Nothing from the C++ runtime is left for the loader to find.
    for (const Symbol& s : symbols("-D --undefined-only")) {
        EXPECT_NE(s.name.rfind("_Z", 0), 0u) << "C++ symbol " << s.name;
        EXPECT_NE(s.name.rfind("_Unwind", 0), 0u) << s.name;
        EXPECT_NE(s.name.rfind("__gxx_", 0), 0u) << s.name;
        if (s.name != "__cxa_finalize") {
            EXPECT_NE(s.name.rfind("__cxa_", 0), 0u) << s.name;
        }
    }
}

}  // namespace
