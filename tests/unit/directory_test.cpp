// The directory of image extensions: which headers become pages, where each
// page's data starts, how the directory grows and is released, and that the
// walk ends on hostile files and failing kernels.
#include "Common/io/FitReader.h"
#include "fake/FakeKernel.h"
#include "host/filter.h"
#include "support/FitsBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace fitsfilter {
bool operator==(const FitImageEntry& a, const FitImageEntry& b) {
    return a.width == b.width && a.height == b.height && a.bitsPerPixel == b.bitsPerPixel &&
           a.dataOffset == b.dataOffset;
}
void PrintTo(const FitImageEntry& e, std::ostream* out) {
    *out << "{" << e.width << ", " << e.height << ", " << e.bitsPerPixel << ", " << e.dataOffset << "}";
}
}  // namespace fitsfilter

namespace {

using fitsfilter::FitImageEntry;
using fitsfilter::FitReader;
using fitsfilter::Status;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kBlock = 2880;
const std::string kName = "d.fits";
constexpr std::int32_t kUnwritten = -77;  // what the host's records hold before a call

// ---- Files ---------------------------------------------------------------

// Distinct sample values so that a page read from the wrong offset shows.
std::vector<std::int64_t> ramp(std::int64_t count, std::int64_t start = 1, std::int64_t step = 1) {
    std::vector<std::int64_t> values;
    for (std::int64_t i = 0; i < count; ++i) values.push_back(start + i * step);
    return values;
}

// An 8-bit primary image of one data block, EXTEND = T: two blocks.
Bytes primary() { return fits::simpleImage(8, 10, 10, ramp(100), true); }

Bytes extension(int bitpix, std::int32_t width, std::int32_t height) {
    return fits::imageExtension(bitpix, width, height, ramp(std::int64_t{width} * height, 3, 7));
}

// An IMAGE extension header with the axes given and no data after it.
Bytes headerOnly(int bitpix, const std::vector<std::int64_t>& axes) {
    return fits::imageHdu(false, bitpix, axes, {});
}

// An extension of 8-bit 4x3 samples whose first card is the text given.
Bytes extensionOpenedBy(std::string_view firstCard) {
    return fits::Builder()
        .rawCard(firstCard)
        .card("BITPIX", 8)
        .card("NAXIS", 2)
        .card("NAXIS1", 4)
        .card("NAXIS2", 3)
        .end()
        .samples(8, ramp(12))
        .padData()
        .bytes();
}

// Appends parts and remembers where each begins, so that expected data
// offsets follow from the file as built.
class File {
public:
    File& add(const Bytes& part) {
        starts_.push_back(std::int32_t(bytes_.size()));
        bytes_.insert(bytes_.end(), part.begin(), part.end());
        return *this;
    }
    // Data offset of part i when its header is one block long.
    std::int32_t dataOf(std::size_t part) const { return starts_.at(part) + kBlock; }
    std::int32_t startOf(std::size_t part) const { return starts_.at(part); }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    std::vector<std::int32_t> starts_;
};

// ---- Running the scan and the entry points -------------------------------

struct Scan {
    Status status = 0;
    std::vector<FitImageEntry> entries;
    bool directoryNull = true;
};

// readSignature and scanPrimaryHeader on a host handle, as fltInfo runs
// them, with the directory copied out and then released.
Scan scanFile(fake::KernelScope& k, const Bytes& bytes) {
    k.addFile(kName, bytes);
    const std::int32_t handle = k.openForHost(kName);
    FitReader reader{};
    fitsfilter::prepareReader(reader, handle);
    Scan out;
    out.status = fitsfilter::readSignature(reader);
    if (out.status == kStatusOk) {
        fitsfilter::DirectoryRelease release(reader);
        out.status = fitsfilter::scanPrimaryHeader(reader);
        for (std::int32_t i = 0; i < reader.extensionCount; ++i) out.entries.push_back(reader.extensions[i]);
        out.directoryNull = reader.extensions == nullptr;
    }
    k.closeForHost(handle);
    return out;
}

InfoRecord unwrittenInfo() {
    InfoRecord info;
    std::memset(&info, 0x5A, sizeof info);
    info.totalPages = kUnwritten;
    return info;
}

struct InfoResult {
    Status status = 0;
    InfoRecord info{};
    ReadOptions options{};
    bool handleStillOpen = false;
};

// fltInfo on a file the host opened, asking for one page.
InfoResult infoOf(fake::KernelScope& k, std::int32_t page) {
    InfoResult out;
    const std::int32_t handle = k.openForHost(kName);
    out.info = unwrittenInfo();
    out.options = {11, 22, page};
    InfoRequest request{handle, &out.info, &out.options};
    out.status = fltInfo(&request);
    out.handleStillOpen = k.isOpen(handle);
    k.closeForHost(handle);
    return out;
}

struct Rows {
    std::int32_t rowBytes = 0;
    std::vector<Bytes> rows;
};

std::int32_t collectRow(std::uintptr_t context, BitmapDescriptor*, std::uint8_t* row, std::uint32_t,
                        std::int32_t, std::int32_t, std::uintptr_t) {
    Rows& rows = *reinterpret_cast<Rows*>(context);
    rows.rows.emplace_back(row, row + rows.rowBytes);
    return kStatusOk;
}

struct LoadResult {
    Status status = 0;
    ReadOptions options{};
    std::vector<Bytes> rows;
};

// fltLoad of one page into a bitmap of the page's depth and size.
LoadResult loadOf(std::int32_t page, std::int32_t bitsPerPixel, std::int32_t width, std::int32_t height) {
    LoadResult out;
    BitmapDescriptor bitmap{width, height, bitsPerPixel, 0, 0};
    Rows rows{bitsPerPixel / 8 * width, {}};
    out.options = {0, 0, page};
    LoadRequest request{kName.c_str(), &bitmap, collectRow, 0, reinterpret_cast<std::uintptr_t>(&rows),
                        &out.options};
    out.status = fltLoad(&request);
    out.rows = std::move(rows.rows);
    return out;
}

std::vector<fake::Event> eventsTagged(const fake::KernelScope& k, fake::Kind kind, std::u16string_view tag) {
    std::vector<fake::Event> out;
    for (const fake::Event& e : k.events(kind))
        if (e.tag == tag) out.push_back(e);
    return out;
}

// ---- The table -----------------------------------------------------------

struct Case {
    std::string name;
    Bytes bytes;
    Status status;
    std::vector<FitImageEntry> entries;
    const char* knownBug = nullptr;  // skip reason until the module is mended
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> directoryCases() {
    std::vector<Case> cases;
    auto add = [&](std::string name, const File& f, Status status, std::vector<FitImageEntry> entries,
                   const char* knownBug = nullptr) {
        cases.push_back({std::move(name), f.bytes(), status, std::move(entries), knownBug});
    };

    {
        File f;
        f.add(primary()).add(extension(16, 100, 50));
        add("OneImageAfterTwoBlockPrimary", f, kStatusOk, {{100, 50, 16, 3 * kBlock}});
    }
    {
        File f;
        f.add(fits::simpleImage(8, 10, 10, ramp(100), false)).add(extension(16, 4, 3));
        add("ExtendAbsent", f, kStatusOk, {});
    }
    {
        File f;
        f.add(fits::Builder()
                  .card("SIMPLE", true)
                  .card("BITPIX", 8)
                  .card("NAXIS", 2)
                  .card("NAXIS1", 10)
                  .card("NAXIS2", 10)
                  .card("EXTEND", false)
                  .end()
                  .samples(8, ramp(100))
                  .padData()
                  .bytes())
            .add(extension(16, 4, 3));
        add("ExtendFalse", f, kStatusOk, {});
    }
    {
        // The table's data spans three blocks, each crossed on its own.
        File f;
        f.add(primary()).add(fits::binTableExtension(24, Bytes(24 * 300, 0))).add(extension(8, 5, 4));
        add("BinTableThenImage", f, kStatusOk, {{5, 4, 8, f.dataOf(2)}});
    }
    {
        File f;
        f.add(primary()).add(fits::imageHdu(false, 16, {4, 3, 1}, ramp(12)));
        add("Naxis3OfOneListed", f, kStatusOk, {{4, 3, 16, f.dataOf(1)}});
    }
    {
        // Two planes of 3600 bytes: the walk crosses the blocks after the
        // first plane and still finds the image behind them.
        File f;
        f.add(primary())
            .add(fits::imageHdu(false, 8, {60, 60, 2}, std::vector<std::int64_t>(7200, 0)))
            .add(extension(16, 2, 2));
        add("Naxis3OfTwoNotListedLaterFound", f, kStatusOk, {{2, 2, 16, f.dataOf(2)}});
    }
    for (int bitpix : {-32, 64}) {
        File f;
        f.add(primary())
            .add(extension(8, 3, 3))
            .add(fits::imageHdu(false, bitpix, {2, 2}, ramp(4)))
            .add(extension(8, 3, 3));
        add("BadDepth" + std::string(bitpix < 0 ? "Minus32" : "64"), f, kStatusBadDepth,
            {{3, 3, 8, f.dataOf(1)}});
    }
    {
        File f;
        f.add(primary()).add(fits::imageHdu(false, 16, {7}, ramp(7)));
        add("NaxisOneHasHeightOne", f, kStatusOk, {{7, 1, 16, f.dataOf(1)}});
    }
    {
        // No data unit: the next header stands in the block right after.
        File f;
        f.add(primary()).add(headerOnly(16, {})).add(extension(8, 4, 3));
        add("NaxisZeroThenImageInNextBlock", f, kStatusOk, {{4, 3, 8, f.dataOf(2)}});
    }
    {
        File f;
        f.add(primary())
            .add(fits::Builder().card("XTENSION", "'IMAGE   '").card("BITPIX", 16).end().bytes())
            .add(extension(8, 4, 3));
        add("ImageWithoutNaxisNotListed", f, kStatusOk, {{4, 3, 8, f.dataOf(2)}});
    }
    {
        File f;
        f.add(primary()).add(fits::imageHdu(false, 8, {4, 3, 1, 2}, ramp(24))).add(extension(8, 2, 2));
        add("ExtraAxisNotListed", f, kStatusOk, {{2, 2, 8, f.dataOf(2)}});
    }

    struct Form {
        const char* name;
        const char* card;
        bool listed;
    };
    for (const Form& form :
         {Form{"QuoteRightAfterE", "XTENSION= 'IMAGE'", true}, Form{"Unquoted", "XTENSION= IMAGE", true},
          Form{"UnquotedInColumn30", "XTENSION=                IMAGE / type", true},
          Form{"ImageX", "XTENSION= 'IMAGEX  '", true}, Form{"IueImage", "XTENSION= 'IUEIMAGE'", false},
          Form{"Imagine", "XTENSION= 'IMAGINE '", false}, Form{"Table", "XTENSION= 'TABLE   '", false},
          Form{"LowerCase", "XTENSION= 'image   '", false}, Form{"BlankValue", "XTENSION=", false},
          Form{"KeywordInColumn2", " XTENSION= 'IMAGE   '", false}}) {
        File f;
        f.add(primary()).add(extensionOpenedBy(form.card));
        std::vector<FitImageEntry> entries;
        if (form.listed) entries.push_back({4, 3, 8, f.dataOf(1)});
        add(std::string("Xtension") + form.name, f, kStatusOk, entries);
    }

    {
        File f;
        f.add(primary()).add(extension(8, 4, 3));
        const Bytes next = extension(16, 4, 3);
        f.add(Bytes(next.begin(), next.begin() + 5 * 80));
        add("FileEndsInsideHeaderAtCardBoundary", f, kStatusOk, {{4, 3, 8, f.dataOf(1)}});
    }
    {
        File f;
        f.add(primary()).add(extension(8, 4, 3));
        const Bytes next = extension(16, 4, 3);
        f.add(Bytes(next.begin(), next.begin() + 5 * 80 + 33));
        add("FileEndsInsideHeaderMidCard", f, kStatusOk, {{4, 3, 8, f.dataOf(1)}});
    }
    {
        // The last data unit is not padded to a whole block.
        File f;
        f.add(primary()).add(extension(8, 4, 3));
        const Bytes last = extension(16, 3, 2);
        f.add(Bytes(last.begin(), last.begin() + kBlock + 12));
        add("LengthNotBlockMultipleAfterData", f, kStatusOk,
            {{4, 3, 8, f.dataOf(1)}, {3, 2, 16, f.dataOf(2)}});
    }
    {
        File f;
        f.add(primary()).add(extension(8, 4, 3)).add(Bytes(100, 0));
        add("LengthNotBlockMultipleTrailingBytes", f, kStatusOk, {{4, 3, 8, f.dataOf(1)}});
    }
    {
        // The walk knows no table's length: a block of table data that
        // opens like an image header is read as one.
        const Bytes inner = headerOnly(8, {kBlock, 1});
        Bytes tableData(kBlock, 0);
        tableData.insert(tableData.end(), inner.begin(), inner.end());
        tableData.insert(tableData.end(), kBlock, 0);
        File f;
        f.add(primary()).add(fits::binTableExtension(kBlock, tableData)).add(extension(16, 2, 2));
        add("XtensionInsideCrossedTableData", f, kStatusOk,
            {{kBlock, 1, 8, f.startOf(1) + 3 * kBlock}, {2, 2, 16, f.dataOf(2)}});
    }
    {
        // An 8-bit cube of three one-block planes: the skip covers the first
        // plane only, so the second is tested as a header.
        const Bytes inner = headerOnly(8, {kBlock, 1});
        std::vector<std::int64_t> planes(3 * kBlock, 0);
        for (std::size_t i = 0; i < inner.size(); ++i) planes[kBlock + i] = inner[i];
        File f;
        f.add(fits::imageHdu(true, 8, {60, 48, 3}, planes, true)).add(extension(16, 2, 2));
        add("XtensionInsidePrimaryPlane", f, kStatusOk,
            {{kBlock, 1, 8, 3 * kBlock}, {2, 2, 16, f.dataOf(1)}});
    }

    // Hostile sizes: the header is not listed and not skipped, so the image
    // in the very next block is still found.
    struct Hostile {
        const char* name;
        int bitpix;
        std::vector<std::int64_t> axes;
    };
    for (const Hostile& h :
         {Hostile{"NegativeWidth", 8, {-5, 3}}, Hostile{"NegativeHeight", 16, {5, -3}},
          Hostile{"MinimumWidth", 8, {INT32_MIN, 1}}, Hostile{"HugeAxes8", 8, {INT32_MAX, INT32_MAX}},
          Hostile{"HugeAxes32", 32, {INT32_MAX, INT32_MAX}}, Hostile{"JustPast32BitRange", 8, {65536, 32768}},
          Hostile{"SaturatedDigits", 16, {99999999999LL, 2}}}) {
        File f;
        f.add(primary()).add(headerOnly(h.bitpix, h.axes)).add(extension(8, 4, 3));
        add(std::string("Hostile") + h.name, f, kStatusOk, {{4, 3, 8, f.dataOf(2)}});
    }
    {
        // Two negative axes multiply to a positive length: the header must
        // not be listed as a page of negative size, nor hide the next one.
        File f;
        f.add(primary()).add(headerOnly(8, {-5, -5})).add(extension(8, 4, 3));
        add("HostileBothAxesNegative", f, kStatusOk, {{4, 3, 8, f.dataOf(2)}});
    }
    {
        // A data unit that fills the 32-bit range to the last byte is
        // skipped: the walk leaves the file and ends.
        File f;
        f.add(primary()).add(headerOnly(8, {1, INT32_MAX - 3 * kBlock})).add(extension(8, 4, 3));
        add("HostileLengthToRangeEnd", f, kStatusOk, {{1, INT32_MAX - 3 * kBlock, 8, f.dataOf(1)}});
    }
    {
        // The primary's wrapped data length is -2880: the walk starts at
        // byte 0, crosses the primary header and finds the image after it.
        File f;
        f.add(fits::imageHdu(true, 8, {-1, kBlock}, {}, true)).add(extension(8, 4, 3));
        add("PrimaryNegativeWrappedLength", f, kStatusOk, {{4, 3, 8, f.dataOf(1)}});
    }
    {
        // 65536 x 32768 bytes wraps to INT32_MIN, a seek before the start.
        File f;
        f.add(fits::imageHdu(true, 8, {65536, 32768}, {}, true)).add(extension(8, 4, 3));
        add("PrimaryWrapsToInt32Min", f, kStatusOk, {{4, 3, 8, f.dataOf(1)}});
    }
    return cases;
}

class Directory : public ::testing::TestWithParam<Case> {};

TEST_P(Directory, ListsTheImagesItShould) {
    const Case& c = GetParam();
    if (c.knownBug != nullptr) GTEST_SKIP() << c.knownBug;
    fake::KernelScope k;
    const Scan scan = scanFile(k, c.bytes);
    EXPECT_EQ(scan.status, c.status);
    EXPECT_THAT(scan.entries, ElementsAreArray(c.entries));
    EXPECT_EQ(scan.directoryNull, c.entries.empty());

    // One kernelAlloc for the first entry, one kernelRealloc per later one,
    // all under the directory's tag; nothing left behind.
    const std::size_t n = c.entries.size();
    EXPECT_EQ(eventsTagged(k, fake::Kind::Alloc, u"Common\\io").size(), n == 0 ? 0u : 1u);
    EXPECT_EQ(eventsTagged(k, fake::Kind::Realloc, u"Common\\io").size(), n == 0 ? 0u : n - 1);
    EXPECT_EQ(k.count(fake::Kind::Alloc) + k.count(fake::Kind::Realloc), n);
    EXPECT_THAT(k.problems(), IsEmpty());
}

TEST_P(Directory, InfoReportsPagesAndTheLastPage) {
    const Case& c = GetParam();
    if (c.knownBug != nullptr) GTEST_SKIP() << c.knownBug;
    fake::KernelScope k;
    k.addFile(kName, c.bytes);
    const InfoResult r = infoOf(k, 1000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.handleStillOpen);
    EXPECT_THAT(k.problems(), IsEmpty());
    if (c.status != kStatusOk) {
        EXPECT_EQ(r.options.pageNumber, 1000);
        EXPECT_EQ(r.info.totalPages, kUnwritten);
        return;
    }
    const std::int32_t pages = std::int32_t(c.entries.size()) + 1;
    EXPECT_EQ(r.options.pageNumber, pages);
    EXPECT_EQ(r.info.pageNumber, pages);
    EXPECT_EQ(r.info.totalPages, pages > 1 ? pages : kUnwritten);
    if (pages > 1) {
        const FitImageEntry& last = c.entries.back();
        EXPECT_EQ(r.info.width, last.width);
        EXPECT_EQ(r.info.height, last.height);
        EXPECT_EQ(r.info.bitsPerPixel, last.bitsPerPixel);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Directory, ::testing::ValuesIn(directoryCases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// ---- Growth and release --------------------------------------------------

File threeExtensions() {
    File f;
    f.add(primary())
        .add(extension(16, 6, 5))
        .add(fits::binTableExtension(24, Bytes(48, 0)))
        .add(extension(8, 5, 4))
        .add(extension(32, 3, 2));
    return f;
}

TEST(DirectoryGrowth, AllocThenReallocPerEntryReleasedOnceUnderTheCallersTag) {
    for (const bool viaLoad : {false, true}) {
        SCOPED_TRACE(viaLoad ? "fltLoad" : "fltInfo");
        fake::KernelScope k;
        k.addFile(kName, threeExtensions().bytes());
        if (viaLoad) {
            EXPECT_EQ(loadOf(1, 8, 10, 10).status, kStatusOk);
        } else {
            EXPECT_EQ(infoOf(k, 1).status, kStatusOk);
        }

        const auto allocs = eventsTagged(k, fake::Kind::Alloc, u"Common\\io");
        const auto reallocs = k.events(fake::Kind::Realloc);
        ASSERT_EQ(allocs.size(), 1u);
        EXPECT_EQ(allocs[0].count, 1);
        EXPECT_EQ(allocs[0].size, std::int64_t{sizeof(FitImageEntry)});
        ASSERT_EQ(reallocs.size(), 2u);
        for (std::size_t i = 0; i < reallocs.size(); ++i) {
            EXPECT_EQ(reallocs[i].tag, u"Common\\io");
            EXPECT_EQ(reallocs[i].count, std::int64_t(sizeof(FitImageEntry) * (i + 2)));
            EXPECT_GT(reallocs[i].line, 0);
            EXPECT_NE(reallocs[i].line, allocs[0].line);
        }
        EXPECT_GT(allocs[0].line, 0);

        std::vector<fake::Release> directoryFrees;
        for (const fake::Release& r : k.releases())
            if (!r.isClose && r.allocTag == u"Common\\io") directoryFrees.push_back(r);
        ASSERT_EQ(directoryFrees.size(), 1u);
        EXPECT_EQ(directoryFrees[0].bytes, 3 * sizeof(FitImageEntry));
        EXPECT_EQ(directoryFrees[0].freeTag, u"Common\\Fit");
        EXPECT_NE(directoryFrees[0].freeLine, allocs[0].line);
        if (viaLoad) {
            // The directory goes after the row buffer, and the file last.
            EXPECT_THAT(k.releaseSummary(),
                        ElementsAre("free 10 Common\\Fit", "free 48 Common\\io", "close d.fits"));
        }
        EXPECT_THAT(k.problems(), IsEmpty());
    }
}

// The kernel's records tell every call site of the module from every
// other by its tag and line: no line serves two kinds of call, blocks alive
// in one call were taken and given back on lines of their own, and fltInfo
// and fltLoad, which share the header scan, release their directories on
// lines of their own.
TEST(DirectoryGrowth, EveryKernelCallSiteHasALineOfItsOwn) {
    struct Site {
        fake::Kind kind;
        std::u16string tag;
        std::int32_t line;
        bool operator==(const Site&) const = default;
    };
    auto siteName = [](const Site& s) {
        return std::string(fake::kindName(s.kind)) + " " + fake::toUtf8(s.tag) + ":" + std::to_string(s.line);
    };
    std::vector<Site> sites;
    std::vector<Site> directoryReleases;  // fltInfo's, then fltLoad's
    // fltInfo; fltLoad of the 8-bit primary (a row buffer) and of the
    // 16-bit page 2 (a row and a page buffer); each with a grown directory.
    for (const std::int32_t call : {0, 1, 2}) {
        SCOPED_TRACE(call);
        fake::KernelScope k;
        k.addFile(kName, threeExtensions().bytes());
        const Status status = call == 0   ? infoOf(k, 1).status
                              : call == 1 ? loadOf(1, 8, 10, 10).status
                                          : loadOf(2, 16, 6, 5).status;
        ASSERT_EQ(status, kStatusOk);
        EXPECT_THAT(k.problems(), IsEmpty());
        std::vector<std::pair<std::uint64_t, Site>> taken;  // block, the site that made it
        std::vector<std::pair<std::uint64_t, Site>> given;  // block, the site that released it
        for (const fake::Event& e : k.events()) {
            if (e.kind != fake::Kind::Alloc && e.kind != fake::Kind::Realloc && e.kind != fake::Kind::Free) {
                continue;
            }
            const Site site{e.kind, e.tag, e.line};
            sites.push_back(site);
            if (e.kind == fake::Kind::Alloc) taken.emplace_back(e.block, site);
            if (e.kind == fake::Kind::Free) given.emplace_back(e.block, site);
        }
        for (const auto* made : {&taken, &given}) {
            for (std::size_t i = 0; i < made->size(); ++i) {
                for (std::size_t j = i + 1; j < made->size(); ++j) {
                    if ((*made)[i].first != (*made)[j].first) {
                        EXPECT_NE(siteName((*made)[i].second), siteName((*made)[j].second))
                            << "two blocks of one call, one line";
                    }
                }
            }
        }
        for (const fake::Release& r : k.releases()) {
            if (r.isClose || r.allocTag != u"Common\\io") continue;
            for (const auto& [block, site] : given) {
                if (block == r.block) directoryReleases.push_back(site);
            }
        }
    }
    for (const Site& a : sites) {
        EXPECT_GT(a.line, 0) << siteName(a);
        for (const Site& b : sites) {
            if (a.tag == b.tag && a.line == b.line) {
                EXPECT_EQ(a.kind, b.kind) << siteName(a) << " and " << siteName(b);
            }
        }
    }
    ASSERT_EQ(directoryReleases.size(), 3u);
    EXPECT_NE(directoryReleases[0].line, directoryReleases[1].line) << "fltInfo's and fltLoad's";
    EXPECT_EQ(directoryReleases[1], directoryReleases[2]) << "both loads release on the same line";
}

TEST(DirectoryGrowth, FailedGrowthFailsTheCallAndReleasesEverything) {
    struct Fault {
        const char* name;
        void (*inject)(fake::KernelScope&);
    };
    const Fault faults[] = {
        {"first entry", [](fake::KernelScope& k) { k.failAlloc(1); }},
        {"second entry", [](fake::KernelScope& k) { k.failRealloc(1); }},
        {"third entry", [](fake::KernelScope& k) { k.failRealloc(2); }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        {
            fake::KernelScope k;
            k.addFile(kName, threeExtensions().bytes());
            fault.inject(k);
            const InfoResult r = infoOf(k, 2);
            EXPECT_EQ(r.status, kStatusNoMemory);
            EXPECT_TRUE(r.handleStillOpen);
            const InfoRecord untouched = unwrittenInfo();
            EXPECT_EQ(std::memcmp(&r.info, &untouched, sizeof untouched), 0);
            EXPECT_EQ(r.options.pageNumber, 2);
            EXPECT_THAT(k.problems(), IsEmpty());
        }
        {
            fake::KernelScope k;
            k.addFile(kName, threeExtensions().bytes());
            fault.inject(k);
            const LoadResult r = loadOf(2, 16, 6, 5);
            EXPECT_EQ(r.status, kStatusNoMemory);
            EXPECT_THAT(r.rows, IsEmpty());
            EXPECT_EQ(r.options.pageNumber, 2);
            ASSERT_FALSE(k.releases().empty());
            EXPECT_TRUE(k.releases().back().isClose);
            EXPECT_EQ(k.count(fake::Kind::Close), 1u);
            EXPECT_THAT(k.problems(), IsEmpty());
        }
    }
}

TEST(DirectoryGrowth, FailedGrowthKeepsTheEntriesListedBefore) {
    fake::KernelScope k;
    k.failRealloc(2);
    const File f = threeExtensions();
    const Scan scan = scanFile(k, f.bytes());
    EXPECT_EQ(scan.status, kStatusNoMemory);
    EXPECT_THAT(scan.entries,
                ElementsAre(FitImageEntry{6, 5, 16, f.dataOf(1)}, FitImageEntry{5, 4, 8, f.dataOf(3)}));
    EXPECT_THAT(k.problems(), IsEmpty());
}

// ---- Page selection ------------------------------------------------------

File threePages() {
    File f;
    f.add(primary())
        .add(extension(16, 6, 5))
        .add(fits::binTableExtension(24, Bytes(48, 0)))
        .add(extension(8, 5, 4));
    return f;
}

TEST(PageSelection, PageBeyondTheLastGivesTheLastInBothRecords) {
    fake::KernelScope k;
    k.addFile(kName, threePages().bytes());
    const InfoResult r = infoOf(k, 5);
    ASSERT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.options.pageNumber, 3);
    EXPECT_EQ(r.info.pageNumber, 3);
    EXPECT_EQ(r.info.totalPages, 3);
    EXPECT_EQ(r.info.width, 5);
    EXPECT_EQ(r.info.height, 4);
    EXPECT_EQ(r.info.bitsPerPixel, 8);
    EXPECT_EQ(r.info.byteSize, 4u * 8u);
    EXPECT_EQ(r.info.colorOrder, 0);
}

TEST(PageSelection, LoadReadsEachPageFromItsOwnDataOffset) {
    struct Want {
        std::int32_t requested;
        std::int32_t loaded;
        std::int32_t bitsPerPixel, width, height;
    };
    for (const Want& w :
         {Want{5, 3, 8, 5, 4}, Want{3, 3, 8, 5, 4}, Want{2, 2, 16, 6, 5}, Want{-2, 1, 8, 10, 10}}) {
        SCOPED_TRACE(w.requested);
        fake::KernelScope k;
        k.addFile(kName, threePages().bytes());
        const LoadResult r = loadOf(w.requested, w.bitsPerPixel, w.width, w.height);
        ASSERT_EQ(r.status, kStatusOk);
        EXPECT_EQ(r.options.pageNumber, w.loaded);
        ASSERT_EQ(r.rows.size(), std::size_t(w.height));
        // The samples as built: 8-bit pages pass unchanged; the 16-bit ramp
        // 3, 10, ... has a range of 203, so it is stretched onto 0..65535.
        const std::vector<std::int64_t> values = w.loaded == 1 ? ramp(100) : ramp(w.width * w.height, 3, 7);
        for (std::int32_t y = 0; y < w.height; ++y) {
            for (std::int32_t x = 0; x < w.width; ++x) {
                const std::size_t i = std::size_t(y) * w.width + x;
                if (w.bitsPerPixel == 8) {
                    EXPECT_EQ(r.rows[y][x], std::uint8_t(values[i])) << "x " << x << " y " << y;
                } else {
                    const std::int64_t range = values.back() - values.front();
                    const std::int64_t d = values[i] - values.front();
                    const std::uint16_t want = std::uint16_t((2 * d * 65535 + range) / (2 * range));
                    std::uint16_t got = 0;
                    std::memcpy(&got, &r.rows[y][2 * x], 2);
                    EXPECT_EQ(got, want) << "x " << x << " y " << y;
                }
            }
        }
        EXPECT_THAT(k.problems(), IsEmpty());
    }
}

// ---- Hostile directories and failing kernels -----------------------------

TEST(HostileDirectory, ThousandImagesAreAllListedInOneLinearPass) {
    Bytes bytes = primary();
    std::vector<FitImageEntry> want;
    for (int i = 0; i < 1000; ++i) {
        const Bytes e = fits::imageExtension(8, 1 + i % 7, 1, ramp(1 + i % 7, i));
        want.push_back({1 + i % 7, 1, 8, std::int32_t(bytes.size()) + kBlock});
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    fake::KernelScope k;
    const Scan scan = scanFile(k, bytes);
    ASSERT_EQ(scan.status, kStatusOk);
    EXPECT_THAT(scan.entries, ElementsAreArray(want));
    // One card read per header card; data is skipped, never read.
    EXPECT_LE(k.count(fake::Kind::Read), 8u + 1000u * 8u);
    EXPECT_EQ(k.count(fake::Kind::Realloc), 999u);
    EXPECT_THAT(k.problems(), IsEmpty());

    const InfoResult r = infoOf(k, 1001);
    EXPECT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.info.totalPages, 1001);
    EXPECT_EQ(r.info.width, want.back().width);
}

// A file that exercises every kind of step: a skip, a crossed table, images
// of each depth, a hostile header and an unpadded end.
File everyStep() {
    File f;
    f.add(primary())
        .add(extension(16, 6, 5))
        .add(fits::binTableExtension(24, Bytes(24 * 200, 0)))
        .add(headerOnly(8, {-5, 3}))
        .add(extension(8, 5, 4))
        .add(headerOnly(16, {}));
    const Bytes last = extension(32, 3, 2);
    f.add(Bytes(last.begin(), last.begin() + kBlock + 10));
    return f;
}

TEST(FailingKernel, ReadsThatStopMovingEndTheWalkWithAPrefixOfTheDirectory) {
    const File f = everyStep();
    std::vector<FitImageEntry> clean;
    std::size_t cleanReads = 0;
    {
        fake::KernelScope k;
        const Scan scan = scanFile(k, f.bytes());
        ASSERT_EQ(scan.status, kStatusOk);
        ASSERT_EQ(scan.entries.size(), 3u);
        clean = scan.entries;
        cleanReads = k.count(fake::Kind::Read);
    }
    const std::size_t blocks = f.bytes().size() / kBlock + 1;
    for (std::size_t n = 0; n <= cleanReads; ++n) {
        SCOPED_TRACE("reads fail after " + std::to_string(n));
        fake::KernelScope k;
        k.failAfter(fake::Kind::Read, n);
        const Scan scan = scanFile(k, f.bytes());
        EXPECT_THAT(k.problems(), IsEmpty());
        // A read that fails without moving costs one block, not a loop.
        EXPECT_LE(k.count(fake::Kind::Read), n + blocks);
        if (scan.status != kStatusOk) {
            EXPECT_EQ(scan.status, kStatusReadFailed);  // the primary header was cut
            continue;
        }
        ASSERT_LE(scan.entries.size(), clean.size());
        EXPECT_TRUE(std::equal(scan.entries.begin(), scan.entries.end(), clean.begin()));
    }
}

TEST(FailingKernel, BogusSeekResultsStillEndTheWalk) {
    const File f = everyStep();
    std::size_t cleanSeeks = 0;
    std::size_t cleanEntries = 0;
    {
        fake::KernelScope k;
        const Scan scan = scanFile(k, f.bytes());
        ASSERT_EQ(scan.status, kStatusOk);
        cleanSeeks = k.count(fake::Kind::Seek);
        cleanEntries = scan.entries.size();
    }
    for (std::size_t n = 1; n <= cleanSeeks; ++n) {
        for (const std::int32_t value : {-1, 0, 1, kBlock - 1, 2 * kBlock, INT32_MAX - 1, INT32_MAX}) {
            SCOPED_TRACE("seek " + std::to_string(n) + " returns " + std::to_string(value));
            fake::KernelScope k;
            // A bogus file size of 2 GiB sends the walk over every block of
            // the range; it ends, but the ledger need not hold each call.
            k.recordEvents(false);
            k.failSeek(n, value);
            const Scan scan = scanFile(k, f.bytes());
            EXPECT_TRUE(scan.status == kStatusOk || scan.status == kStatusReadFailed) << scan.status;
            EXPECT_THAT(k.problems(), IsEmpty());
            // A position taken wrongly once may send the walk back over part
            // of the file, never round it again and again.
            EXPECT_LE(scan.entries.size(), 2 * cleanEntries);
        }
    }
}

}  // namespace
