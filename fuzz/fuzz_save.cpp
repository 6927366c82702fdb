// Fuzz target for fltSave: the host's callbacks are driven by the input.
//
// The first kParamBytes bytes choose the save; the rest are the row
// contents, repeated as needed:
//   p[0]  bits 0-2 the requested depth (8, 16, 32, 24, 4, 0, -8, 64);
//         bit 3 the bitmap's orientation (file order or bottom-up);
//         bits 4-5 BeginSave's status (1, 2, 0, -3); bit 6 the open fails;
//         bit 7 a failed BeginSave still hands over a row buffer
//   p[1], p[2]  width and height (signed bytes)
//   p[3]  bits 0-2: 4 and 5 replace the width by INT32_MAX and INT32_MIN,
//         6 and 7 the height (a huge bitmap is only ever asked for rows
//         when FetchRows stops early, so runs stay short)
//   p[4]  bit 7 makes FetchRows fail at its call number bits 0-6
//   p[5]  bits 0-1 FetchRows's failing status (0, 2, -3, -100)
//   p[6], p[7]  N: the Nth kernelWrite fails (0: none)
//   p[8]  bytes the failed write still transfers
//
// After every save: EndSave ran exactly once, with the file still open; the
// file was closed after it exactly when the open succeeded; no block or
// handle was left; the result is the one the saver documents for the
// first failure met.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "host/filter.h"
#include "tests/fake/FakeKernel.h"

namespace {

using fuzzcheck::fail;
using fuzzcheck::require;

constexpr std::size_t kParamBytes = 9;
constexpr int32_t kFetchStatuses[4] = {0, 2, -3, -100};
constexpr int32_t kBeginStatuses[4] = {1, 2, 0, -3};
constexpr uintptr_t kContext = 0x1111;
constexpr uintptr_t kExtra = 0x2222;
constexpr uintptr_t kUser1 = 0xAAAA;
constexpr uintptr_t kUser2 = 0xBBBB;
constexpr int64_t kLargestRowBuffer = int64_t{1} << 16;
const char* const kFileName = "out.fits";

struct Host {
    fake::KernelScope* kernel = nullptr;
    int32_t depth = 8;
    int32_t beginStatus = 1;
    bool bufferOnFailure = false;
    int64_t rowBytes = 0;
    const uint8_t* content = nullptr;
    std::size_t contentBytes = 0;
    bool fetchFails = false;
    int32_t fetchFailCall = 0;
    int32_t fetchStatus = 0;
    const BitmapDescriptor* bitmap = nullptr;
    const SaveRequest* request = nullptr;

    // What the saver did.
    int begins = 0;
    int ends = 0;
    std::size_t closesAtEnd = 0;
    std::size_t handlesAtEnd = 0;
    uint8_t* buffer = nullptr;
    std::vector<int32_t> fetched;  // row indexes asked, in order
    std::size_t writesBeforeRows = 0;
};

Host* current = nullptr;

int32_t beginSave(BitmapDescriptor* bitmap, uintptr_t* saveContext, int32_t bitsPerPixel, uint32_t* flags,
                  uint8_t** rowBuffer, int32_t rowCount, uintptr_t userData1, uintptr_t userData2,
                  uintptr_t* saveExtra) {
    Host& h = *current;
    ++h.begins;
    require(h.begins == 1, "BeginSave called twice");
    require(bitmap == h.bitmap && bitsPerPixel == h.depth && rowCount == 1, "BeginSave: arguments");
    require(flags == &h.request->flags, "BeginSave: flags address");
    require(userData1 == kUser1 && userData2 == kUser2, "BeginSave: user data");
    require(*saveContext == 0 && *saveExtra == 0 && *rowBuffer == nullptr, "BeginSave: state not zero");
    *saveContext = kContext;
    *saveExtra = kExtra;
    if (h.beginStatus >= 1 || h.bufferOnFailure) {
        // Exactly the row's size, so that a longer access is an overflow.
        const int64_t bytes = h.rowBytes >= 0 && h.rowBytes <= kLargestRowBuffer ? h.rowBytes : 0;
        h.buffer = static_cast<uint8_t*>(std::malloc(std::size_t(bytes)));
        if (h.buffer == nullptr) h.buffer = static_cast<uint8_t*>(std::malloc(1));
        *rowBuffer = h.buffer;
    }
    return h.beginStatus;
}

int32_t fetchRows(BitmapDescriptor* bitmap, uintptr_t saveContext, uint8_t* rowBuffer, int32_t rowIndex,
                  int32_t rowCount, uint32_t flags, uintptr_t userData1, uintptr_t userData2, uintptr_t saveExtra) {
    Host& h = *current;
    require(h.begins == 1 && h.ends == 0, "FetchRows outside BeginSave..EndSave");
    require(bitmap == h.bitmap && saveContext == kContext && saveExtra == kExtra, "FetchRows: state");
    require(rowBuffer == h.buffer && rowCount == 1, "FetchRows: buffer or count");
    require(flags == h.request->flags, "FetchRows: flags");
    require(userData1 == kUser1 && userData2 == kUser2, "FetchRows: user data");
    if (h.fetched.empty()) h.writesBeforeRows = h.kernel->count(fake::Kind::Write);
    const int32_t call = int32_t(h.fetched.size());
    h.fetched.push_back(rowIndex);
    if (h.fetchFails && call == h.fetchFailCall) return h.fetchStatus;
    require(h.rowBytes >= 0 && h.rowBytes <= kLargestRowBuffer, "FetchRows: row longer than the host's buffer");
    const std::size_t rowBytes = std::size_t(h.rowBytes);
    if (h.contentBytes == 0) {
        std::memset(rowBuffer, 0x5A, rowBytes);
    } else {
        for (std::size_t done = 0; done < rowBytes;) {
            const std::size_t chunk = std::min(rowBytes - done, h.contentBytes);
            std::memcpy(rowBuffer + done, h.content, chunk);
            done += chunk;
        }
    }
    return kStatusOk;
}

int32_t endSave(BitmapDescriptor* bitmap, uintptr_t* saveContext, uint32_t* flags, uint8_t** rowBuffer,
                uintptr_t* saveExtra) {
    Host& h = *current;
    ++h.ends;
    require(bitmap == h.bitmap && flags == &h.request->flags, "EndSave: arguments");
    require(*saveContext == kContext && *saveExtra == kExtra, "EndSave: state");
    require(*rowBuffer == h.buffer, "EndSave: row buffer");
    h.closesAtEnd = h.kernel->count(fake::Kind::Close);
    h.handlesAtEnd = h.kernel->openHandles().size();
    std::free(*rowBuffer);
    *rowBuffer = nullptr;
    h.buffer = nullptr;
    return -55;  // ignored by the saver
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint8_t p[kParamBytes] = {};
    std::memcpy(p, data, size < kParamBytes ? size : kParamBytes);
    const uint8_t* content = size > kParamBytes ? data + kParamBytes : nullptr;
    const std::size_t contentBytes = size > kParamBytes ? size - kParamBytes : 0;

    static constexpr int32_t depths[8] = {8, 16, 32, 24, 4, 0, -8, 64};
    const int32_t depth = depths[p[0] & 7];
    const bool fileOrder = (p[0] & 8) == 0;
    const int32_t beginStatus = kBeginStatuses[(p[0] >> 4) & 3];
    const bool openFails = (p[0] & 0x40) != 0;
    int32_t width = int32_t(int8_t(p[1]));
    int32_t height = int32_t(int8_t(p[2]));
    bool fetchFails = (p[4] & 0x80) != 0;
    const int32_t fetchFailCall = p[4] & 0x7F;
    switch (p[3] & 7) {
        case 4: width = std::numeric_limits<int32_t>::max(); if (height > 0) height = 0; break;
        case 5: width = std::numeric_limits<int32_t>::min(); break;
        case 6: height = std::numeric_limits<int32_t>::max(); fetchFails = true; break;
        case 7: height = std::numeric_limits<int32_t>::min(); break;
        default: break;
    }
    const std::size_t failWriteN = std::size_t{p[6]} | std::size_t{p[7]} << 8;

    fake::KernelScope k;
    k.recordEvents(false);
    if (openFails) k.failOpen(1);
    if (failWriteN != 0) k.failWrite(failWriteN, p[8]);

    BitmapDescriptor bitmap{width, height, 99, fileOrder ? kOrientationFileOrder : int32_t(p[0] >> 4), 0};
    if (!fileOrder && bitmap.orientation == kOrientationFileOrder) bitmap.orientation = 0;
    constexpr uint32_t kInitialFlags = 0x21;
    SaveRequest request{kFileName, &bitmap, depth, 0, kInitialFlags, kUser1, kUser2, 0, beginSave, endSave, fetchRows};

    Host host;
    host.kernel = &k;
    host.depth = depth;
    host.beginStatus = beginStatus;
    host.bufferOnFailure = (p[0] & 0x80) != 0;
    host.rowBytes = int64_t{depth / 8} * width;
    host.content = content;
    host.contentBytes = contentBytes;
    host.fetchFails = fetchFails;
    host.fetchFailCall = fetchFailCall;
    host.fetchStatus = kFetchStatuses[p[5] & 3];
    host.bitmap = &bitmap;
    host.request = &request;
    current = &host;
    const int32_t status = fltSave(&request);
    current = nullptr;

    // The bookkeeping every exit keeps.
    fuzzcheck::requireClean(k, "fltSave");
    require(host.begins == 1, "fltSave: BeginSave not called once");
    require(host.ends == 1, "fltSave: EndSave not called exactly once");
    const bool opened = k.count(fake::Kind::Open) == 1 && !openFails;
    require(k.count(fake::Kind::Open) <= 1, "fltSave: opened twice");
    require(k.count(fake::Kind::Close) == (opened ? 1u : 0u), "fltSave: close count");
    require(host.closesAtEnd == 0, "fltSave: file closed before EndSave");
    require(host.handlesAtEnd == (opened ? 1u : 0u), "fltSave: file not open during EndSave");
    require(k.count(fake::Kind::Alloc) == 0 && k.count(fake::Kind::Realloc) == 0, "fltSave: allocated");

    uint32_t flags = kInitialFlags;
    if (depth > 8) flags |= depth == 16 ? kSaveFlagDepth16 : kSaveFlagDepthOther;
    require(request.flags == flags, "fltSave: depth bit");

    // The result of the first failure met, in the saver's order.
    if (beginStatus < 1) {
        require(status == beginStatus && k.count(fake::Kind::Open) == 0, "fltSave: BeginSave failure");
        return 0;
    }
    if (depth != 8 && depth != 16 && depth != 32) {
        require(status == kStatusBadDepth && k.count(fake::Kind::Open) == 0, "fltSave: bad depth");
        return 0;
    }
    if (width < 0 || height < 0 || host.rowBytes > std::numeric_limits<int32_t>::max()) {
        require(status == kStatusCreateFailed && k.count(fake::Kind::Open) == 0, "fltSave: impossible bitmap");
        return 0;
    }
    if (openFails) {
        require(status == kStatusCreateFailed, "fltSave: failed open");
        return 0;
    }
    if (host.fetched.empty() && height > 0) {
        // The header was not written whole: only the injected write can
        // have failed.
        require(status == kStatusWriteFailed && failWriteN != 0 && k.count(fake::Kind::Write) == failWriteN,
                "fltSave: header failure");
        return 0;
    }
    // Rows, in the orientation's order, each fetched then written: the row
    // writes follow the header's, one per row.
    const std::size_t headerWrites = host.fetched.empty() ? k.count(fake::Kind::Write) : host.writesBeforeRows;
    const bool headerHit = failWriteN != 0 && failWriteN <= headerWrites;
    int32_t expected = kStatusOk;
    int32_t expectedFetches = height;
    for (int32_t i = 0; i < height; ++i) {
        if (fetchFails && i == fetchFailCall) {
            expected = host.fetchStatus;
            expectedFetches = i + 1;
            break;
        }
        if (!headerHit && host.rowBytes > 0 && failWriteN == headerWrites + std::size_t(i) + 1) {
            expected = kStatusWriteFailed;
            expectedFetches = i + 1;
            break;
        }
    }
    if (headerHit && host.fetched.empty()) {
        require(status == kStatusWriteFailed, "fltSave: header write failure");
        return 0;
    }
    require(int32_t(host.fetched.size()) == expectedFetches, "fltSave: number of rows fetched");
    for (std::size_t i = 0; i < host.fetched.size(); ++i) {
        const int32_t want = fileOrder ? int32_t(i) : height - 1 - int32_t(i);
        require(host.fetched[i] == want, "fltSave: rows fetched out of order");
    }
    if (expected == kStatusOk && failWriteN > headerWrites + std::size_t(height)) {
        // A failed write after the last row can only be the data unit's fill.
        require(status == kStatusOk || status == kStatusWriteFailed, "fltSave: fill write failure");
    } else {
        require(status == expected, "fltSave: result differs from the first failure");
    }
    if (status == kStatusOk) {
        const std::size_t wanted = 2880 + std::size_t(height) * std::size_t(host.rowBytes);
        require(k.file(kFileName).size() >= wanted, "fltSave: file shorter than header and rows");
    }
    return 0;
}
