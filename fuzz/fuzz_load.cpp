// Fuzz target for the reading entry points: fltInfo and fltLoad on one
// hostile file, through the in-memory kernel.
//
// The input is the file followed by a trailer of kTrailerBytes bytes that
// chooses how it is read:
//   t[0]  requested page number (signed byte)
//   t[1]  bits 0-1 the bitmap's depth (8, 16, 32, or 24, which is refused);
//         bits 2-4 the bitmap's height relative to the page's (so the first
//         and last row flags fall on, inside and outside the page);
//         bits 5-7 a kernel fault for one of the calls: 0-3 none, 4 the Nth
//         allocation, 5 the Nth reallocation, 6 the Nth read, 7 the Nth seek
//   t[2]  bit 7 makes RowSink stop: at row bits 0-4, with the status chosen
//         by bits 5-6
//   t[3], t[4]  N for the fault; for a seek, t[4] also chooses the value
//         the failed seek returns (never the first seek, which measures the
//         file)
//   t[5]  bit 0 puts the fault into fltInfo instead of fltLoad; bits 1-7
//         are the bytes a failed read still transfers
// An input shorter than the trailer is all file, read with a zero trailer.
//
// Each run calls fltInfo once without faults to learn the chosen page, then
// fltLoad (with the fault, if any), then, when asked, fltInfo with the
// fault. After every call the kernel must hold no block and no handle of
// the filter's, the releases must come in reverse order of acquisition, and
// the status and the delivered rows must agree with the documented
// behaviour.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "host/filter.h"
#include "tests/fake/FakeKernel.h"

namespace {

using fuzzcheck::fail;
using fuzzcheck::require;

constexpr std::size_t kTrailerBytes = 6;
const char* const kFileName = "input.fits";

// Statuses a host's RowSink returns to stop a load; none is one of the
// filter's own, so a stop is told apart from a failure.
constexpr int32_t kSinkStatuses[4] = {0, 2, -3, -100};

// Rows of no bytes cost nothing to read, so a page of them is bounded only
// by its height; the test host refuses more than this many, as a host whose
// bitmap has that height would.
constexpr int32_t kEmptyRowLimit = 1 << 16;

enum class Fault { None, Alloc, Realloc, Read, Seek };

struct Options {
    int32_t page = 1;
    int32_t bitmapDepth = 8;
    int32_t heightMode = 0;
    Fault fault = Fault::None;
    std::size_t faultN = 0;
    int32_t seekValue = 0;
    bool faultInInfo = false;
    int32_t readKeep = 0;
    bool sinkStops = false;
    int32_t sinkStopRow = 0;
    int32_t sinkStatus = 0;
};

Options decode(const uint8_t* t) {
    Options o;
    o.page = int32_t(int8_t(t[0]));
    static constexpr int32_t depths[4] = {8, 16, 32, 24};
    o.bitmapDepth = depths[t[1] & 3];
    o.heightMode = (t[1] >> 2) & 7;
    const int kind = t[1] >> 5;
    o.fault = kind < 4 ? Fault::None : Fault(kind - 3);
    const std::size_t n = std::size_t{t[3]} | std::size_t{t[4]} << 8;
    switch (o.fault) {
        case Fault::Alloc: o.faultN = 1 + n % 4; break;
        case Fault::Realloc: o.faultN = 1 + n % 16; break;
        case Fault::Read: o.faultN = 1 + n % 1024; break;
        // The first seek measures the file. A kernel that reports a size
        // the file does not have is not modelled: the walk's cost is bounded
        // by the reported size, so a false 2 GB would only make runs slow.
        case Fault::Seek: o.faultN = 2 + t[3] % 63; break;
        case Fault::None: break;
    }
    static constexpr int32_t seekValues[8] = {
        -1, 0, 1, 2880, 2879, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 5760};
    o.seekValue = (t[4] & 0x80) != 0 ? int32_t(t[4] & 0x7F) * 2880 : seekValues[t[4] & 7];
    o.faultInInfo = (t[5] & 1) != 0;
    o.readKeep = t[5] >> 1;
    o.sinkStops = (t[2] & 0x80) != 0;
    o.sinkStopRow = t[2] & 0x1F;
    o.sinkStatus = kSinkStatuses[(t[2] >> 5) & 3];
    return o;
}

void inject(fake::KernelScope& k, const Options& o) {
    switch (o.fault) {
        case Fault::Alloc: k.failAlloc(o.faultN); break;
        case Fault::Realloc: k.failRealloc(o.faultN); break;
        case Fault::Read: k.failRead(o.faultN, o.readKeep); break;
        case Fault::Seek: k.failSeek(o.faultN, o.seekValue); break;
        case Fault::None: break;
    }
}

// The injected fault was reached: calls of its kind got as far as N.
bool faultHit(const fake::KernelScope& k, const Options& o) {
    switch (o.fault) {
        case Fault::Alloc: return k.count(fake::Kind::Alloc) >= o.faultN;
        case Fault::Realloc: return k.count(fake::Kind::Realloc) >= o.faultN;
        case Fault::Read: return k.count(fake::Kind::Read) >= o.faultN;
        case Fault::Seek: return k.count(fake::Kind::Seek) >= o.faultN;
        case Fault::None: return false;
    }
    return false;
}

bool isScanStatus(int32_t s) {
    return s == kStatusReadFailed || s == kStatusBadFormat || s == kStatusBadDepth || s == kStatusNoAxes ||
           s == kStatusExtraAxis || s == kStatusNoMemory;
}

// What the clean fltInfo call learnt.
struct InfoResult {
    int32_t status = 0;
    InfoRecord record{};
    int32_t pageNumber = 0;     // ReadOptions.pageNumber afterwards
    std::size_t scanReads = 0;  // reads and seeks the header scan makes
    std::size_t scanSeeks = 0;
};

int32_t rowLengthOf(const InfoRecord& r) {
    const int64_t length = int64_t{r.bitsPerPixel / 8} * r.width;
    return length > 0 && length <= std::numeric_limits<int32_t>::max() ? int32_t(length) : 0;
}

InfoResult runInfo(const std::vector<uint8_t>& file, const Options& o, bool withFault) {
    fake::KernelScope k;
    k.recordEvents(false);
    k.addFile(kFileName, file);
    const int32_t handle = k.openForHost(kFileName);
    if (withFault) inject(k, o);

    InfoRecord record{};
    record.totalPages = -77;
    ReadOptions options{0xA1B2C3D4u, 0x01020304u, o.page};
    InfoRequest request{handle, &record, &options};
    InfoResult result;
    result.status = fltInfo(&request);
    result.record = record;
    result.pageNumber = options.pageNumber;
    result.scanReads = k.count(fake::Kind::Read);
    result.scanSeeks = k.count(fake::Kind::Seek);

    fuzzcheck::requireClean(k, "fltInfo");
    fuzzcheck::requireReleaseOrder(k, "fltInfo");
    require(k.isOpen(handle), "fltInfo closed the host's handle");
    if (result.status == kStatusOk) {
        require(record.formatCode == kFormatFits && record.orientation == kOrientationFileOrder,
                "fltInfo: format or orientation");
        require(record.passThrough1 == options.passThrough1 && record.passThrough2 == options.passThrough2,
                "fltInfo: pass-through values");
        require(options.pageNumber >= 1 && record.pageNumber == options.pageNumber, "fltInfo: page clamp");
        const int32_t pages = record.totalPages == -77 ? 1 : record.totalPages;
        require(pages >= 2 || record.totalPages == -77, "fltInfo: totalPages written for one page");
        require(options.pageNumber <= pages, "fltInfo: page beyond the page count");
        const int32_t expectOrder = record.bitsPerPixel == 8 ? 0 : record.bitsPerPixel == 32 ? 1 : 2;
        require(record.colorOrder == expectOrder, "fltInfo: colour order");
    } else {
        require(isScanStatus(result.status), "fltInfo: undocumented status");
        require(options.pageNumber == o.page, "fltInfo: page changed on failure");
        require(record.formatCode == 0 && record.totalPages == -77, "fltInfo: record written on failure");
        if (!withFault || o.fault == Fault::None)
            require(result.status != kStatusNoMemory, "fltInfo: NoMemory without a failed allocation");
    }
    if (withFault && faultHit(k, o) && (o.fault == Fault::Alloc || o.fault == Fault::Realloc))
        require(result.status == kStatusNoMemory, "fltInfo: failed allocation not reported as NoMemory");
    return result;
}

struct Sink {
    const BitmapDescriptor* bitmap = nullptr;
    int32_t rowLength = 0;  // bytes to touch in every row
    int32_t pageHeight = 0;
    bool geometryKnown = false;
    const Options* options = nullptr;
    int32_t delivered = 0;
    int32_t stopStatus = kStatusOk;  // what RowSink returned to stop, if it did
    unsigned sum = 0;
};

int32_t rowSink(uintptr_t context, BitmapDescriptor* bitmap, uint8_t* rowData, uint32_t flags,
                int32_t rowIndex, int32_t rowCount, uintptr_t userData) {
    Sink& sink = *reinterpret_cast<Sink*>(context);
    require(userData == 0x5EED, "RowSink: userData");
    require(bitmap == sink.bitmap, "RowSink: bitmap pointer");
    require(rowCount == 1, "RowSink: rowCount");
    require(rowIndex == sink.delivered, "RowSink: rows out of order");
    require(rowData != nullptr, "RowSink: null row");
    uint32_t expect = kRowFlagsBase;
    if (rowIndex == 0) expect |= kRowFlagFirst;
    if (int64_t{rowIndex} == int64_t{bitmap->height} - 1) expect |= kRowFlagLast;
    require(flags == expect, "RowSink: flags");
    if (sink.geometryKnown) {
        require(rowIndex < sink.pageHeight, "RowSink: row beyond the page");
        // Touch every byte: a row shorter than the page's is an overflow.
        unsigned sum = 0;
        for (int32_t i = 0; i < sink.rowLength; ++i) sum += rowData[i];
        sink.sum += sum;
    }
    ++sink.delivered;
    const Options& o = *sink.options;
    if (o.sinkStops && rowIndex == o.sinkStopRow)
        sink.stopStatus = o.sinkStatus;
    else if (sink.rowLength == 0 && sink.delivered >= kEmptyRowLimit)
        sink.stopStatus = kSinkStatuses[3];
    return sink.stopStatus;
}

int32_t bitmapHeightFor(int32_t mode, int32_t pageHeight) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    switch (mode) {
        case 0: return pageHeight;
        case 1: return int32_t(std::max(int64_t{pageHeight} - 1, kMin));
        case 2: return int32_t(std::min(int64_t{pageHeight} + 1, kMax));
        case 3: return 1;
        case 4: return 0;
        case 5: return 2;
        case 6: return std::numeric_limits<int32_t>::max();
        default: return std::numeric_limits<int32_t>::min();
    }
}

void runLoad(const std::vector<uint8_t>& file, const Options& o, const InfoResult& info) {
    fake::KernelScope k;
    k.recordEvents(false);
    k.addFile(kFileName, file);
    const bool loadFault = o.fault != Fault::None && !o.faultInInfo;
    if (loadFault) inject(k, o);

    // The clean scan's page is the loaded page unless a fault inside the
    // header scan changed what the scan saw.
    bool sameScan = true;
    if (loadFault && o.fault == Fault::Read) sameScan = o.faultN > info.scanReads;
    if (loadFault && o.fault == Fault::Seek) sameScan = o.faultN > info.scanSeeks;
    const bool infoOk = info.status == kStatusOk;

    const int32_t pageHeight = infoOk ? info.record.height : 0;
    BitmapDescriptor bitmap{infoOk ? info.record.width : 0, bitmapHeightFor(o.heightMode, pageHeight),
                            o.bitmapDepth, -1, -1};
    ReadOptions options{7, 8, o.page};
    Sink sink;
    sink.bitmap = &bitmap;
    sink.geometryKnown = infoOk && sameScan;
    sink.rowLength = infoOk ? rowLengthOf(info.record) : 0;
    sink.pageHeight = pageHeight;
    sink.options = &o;
    LoadRequest request{kFileName, &bitmap, rowSink, 0x5EED, reinterpret_cast<uintptr_t>(&sink), &options};
    const int32_t status = fltLoad(&request);

    fuzzcheck::requireClean(k, "fltLoad");
    fuzzcheck::requireReleaseOrder(k, "fltLoad");
    const bool hit = loadFault && faultHit(k, o);
    const bool stopped = sink.stopStatus != kStatusOk;
    if (stopped) require(status == sink.stopStatus, "fltLoad: RowSink's status not returned unchanged");

    if (o.bitmapDepth == 24) {
        require(status == kStatusBadDepth && k.count(fake::Kind::Open) == 0,
                "fltLoad: bitmap depth 24 not refused first");
        return;
    }
    require(status == kStatusOk || isScanStatus(status) || stopped, "fltLoad: undocumented status");
    if (status != kStatusOk && !stopped) {
        // Only a short read in the 8-bit path comes after rows were
        // delivered; every other failure precedes the first row.
        const int32_t pageDepth = infoOk ? info.record.bitsPerPixel : 0;
        const bool streaming = pageDepth != 16 && pageDepth != 32;
        if (status != kStatusReadFailed || (!streaming && sink.geometryKnown))
            require(sink.delivered == 0, "fltLoad: rows delivered before a failure");
    }
    if (hit && (o.fault == Fault::Alloc || o.fault == Fault::Realloc))
        require(status == kStatusNoMemory, "fltLoad: failed allocation not reported as NoMemory");

    // Memory: never more than the page, a row and the directory, and no
    // single request beyond the file's size (the directory's size is bounded
    // by one entry per block).
    const std::size_t size = file.size();
    const std::size_t directoryBound = 16 * (size / 2880 + 2);
    require(k.largestRequest() <= (size > directoryBound ? size : directoryBound),
            "fltLoad: allocation larger than the file");
    require(k.peakLiveBytes() <= 2 * size + directoryBound,
            "fltLoad: peak memory beyond page + row + directory");

    if (!sameScan) return;
    if (!infoOk) {
        // The same scan fails the same way, before any row; a failed
        // allocation can only turn it into NoMemory.
        require(status == info.status || (hit && status == kStatusNoMemory),
                "fltLoad and fltInfo disagree on the scan");
        require(sink.delivered == 0, "fltLoad: rows delivered from a refused file");
        require(options.pageNumber == o.page, "fltLoad: page changed by a failed scan");
        return;
    }
    if (status == kStatusNoMemory && hit) return;
    require(options.pageNumber == info.pageNumber, "fltLoad and fltInfo chose different pages");
    require(bitmap.orientation == kOrientationFileOrder && bitmap.colorOrder == info.record.colorOrder,
            "fltLoad: orientation or colour order");
    if (status == kStatusOk && !hit)
        require(sink.delivered == (pageHeight > 0 ? pageHeight : 0) ||
                    (sink.rowLength == 0 && sink.delivered == kEmptyRowLimit),
                "fltLoad: Ok without every row");
    if (hit && o.fault == Fault::Read && info.record.bitsPerPixel == 8 && status == kStatusReadFailed) {
        // A failed data read: the complete rows before it were delivered.
        require(std::size_t(sink.delivered) + info.scanReads + 1 == o.faultN,
                "fltLoad: 8-bit rows before a short read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint8_t trailer[kTrailerBytes] = {};
    std::size_t fileBytes = size;
    if (size >= kTrailerBytes) {
        fileBytes = size - kTrailerBytes;
        std::memcpy(trailer, data + fileBytes, kTrailerBytes);
    }
    const std::vector<uint8_t> file(data, data + fileBytes);
    const Options o = decode(trailer);

    const InfoResult info = runInfo(file, o, false);
    runLoad(file, o, info);
    if (o.fault != Fault::None && o.faultInInfo) runInfo(file, o, true);
    return 0;
}
