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
#include "tests/support/SaveHost.h"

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

// The saver's calls, checked as they are made (a broken invariant aborts
// there, with the saver's frames on the stack), and what the checks below
// need of them.
struct Checks {
    fake::KernelScope* kernel = nullptr;
    int32_t depth = 8;
    int64_t rowBytes = 0;
    const BitmapDescriptor* bitmap = nullptr;
    const SaveRequest* request = nullptr;
    std::size_t closesAtEnd = 0;
    std::size_t handlesAtEnd = 0;
    std::size_t writesBeforeRows = 0;

    void check(const support::SaveHost& host, const support::SaveCall& c, std::size_t number) {
        const std::size_t begins = host.count(support::SaveCallKind::Begin);
        const std::size_t ends = host.count(support::SaveCallKind::End);
        switch (c.kind) {
            case support::SaveCallKind::Begin:
                require(number == 0, "BeginSave called twice");
                require(c.bitmap == bitmap && c.bitsPerPixel == depth && c.rowCount == 1,
                        "BeginSave: arguments");
                require(c.flagsAddress == &request->flags, "BeginSave: flags address");
                require(c.user1 == kUser1 && c.user2 == kUser2, "BeginSave: user data");
                require(c.context == 0 && c.extra == 0 && c.rowBuffer == nullptr,
                        "BeginSave: state not zero");
                break;
            case support::SaveCallKind::Fetch:
                require(begins == 1 && ends == 0, "FetchRows outside BeginSave..EndSave");
                require(c.bitmap == bitmap && c.context == kContext && c.extra == kExtra, "FetchRows: state");
                require(c.rowBuffer == host.givenBuffer && c.rowCount == 1, "FetchRows: buffer or count");
                require(c.flags == request->flags, "FetchRows: flags");
                require(c.user1 == kUser1 && c.user2 == kUser2, "FetchRows: user data");
                if (number == 0) writesBeforeRows = kernel->count(fake::Kind::Write);
                break;
            case support::SaveCallKind::End:
                require(c.bitmap == bitmap && c.flagsAddress == &request->flags, "EndSave: arguments");
                require(c.context == kContext && c.extra == kExtra, "EndSave: state");
                require(c.rowBuffer == host.givenBuffer, "EndSave: row buffer");
                closesAtEnd = kernel->count(fake::Kind::Close);
                handlesAtEnd = kernel->openHandles().size();
                break;
        }
    }
};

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
        case 4:
            width = std::numeric_limits<int32_t>::max();
            if (height > 0) height = 0;
            break;
        case 5: width = std::numeric_limits<int32_t>::min(); break;
        case 6:
            height = std::numeric_limits<int32_t>::max();
            fetchFails = true;
            break;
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
    SaveRequest request{kFileName, &bitmap, depth,   0,       kInitialFlags, kUser1,
                        kUser2,    0,       nullptr, nullptr, nullptr};

    Checks checks;
    checks.kernel = &k;
    checks.depth = depth;
    checks.rowBytes = int64_t{depth / 8} * width;
    checks.bitmap = &bitmap;
    checks.request = &request;

    support::SaveHost host;
    host.beginStatus = beginStatus;
    host.contextValue = kContext;
    host.extraValue = kExtra;
    host.endStatus = -55;
    host.bufferOnFailure = (p[0] & 0x80) != 0;
    // Exactly the row's size, so that a longer access is an overflow.
    host.bufferBytes =
        checks.rowBytes >= 0 && checks.rowBytes <= kLargestRowBuffer ? std::size_t(checks.rowBytes) : 0;
    if (fetchFails) host.fetchStatus[std::size_t(fetchFailCall)] = kFetchStatuses[p[5] & 3];
    host.fill = [&checks, content, contentBytes](int32_t, uint8_t* rowBuffer) {
        require(checks.rowBytes >= 0 && checks.rowBytes <= kLargestRowBuffer,
                "FetchRows: row longer than the host's buffer");
        const std::size_t rowBytes = std::size_t(checks.rowBytes);
        if (contentBytes == 0) {
            std::memset(rowBuffer, 0x5A, rowBytes);
        } else {
            for (std::size_t done = 0; done < rowBytes;) {
                const std::size_t chunk = std::min(rowBytes - done, contentBytes);
                std::memcpy(rowBuffer + done, content, chunk);
                done += chunk;
            }
        }
        return kStatusOk;
    };
    host.onCall = [&checks, &host](const support::SaveCall& c, std::size_t number) {
        checks.check(host, c, number);
    };
    host.attach(request);
    const int32_t status = fltSave(&request);
    const std::vector<int32_t> fetched = host.fetchedRows();
    const int32_t fetchStatus = kFetchStatuses[p[5] & 3];

    // The bookkeeping every exit keeps.
    fuzzcheck::requireClean(k, "fltSave");
    require(host.count(support::SaveCallKind::Begin) == 1, "fltSave: BeginSave not called once");
    require(host.count(support::SaveCallKind::End) == 1, "fltSave: EndSave not called exactly once");
    require(host.problems.empty(), "fltSave: a runaway row loop");
    const bool opened = k.count(fake::Kind::Open) == 1 && !openFails;
    require(k.count(fake::Kind::Open) <= 1, "fltSave: opened twice");
    require(k.count(fake::Kind::Close) == (opened ? 1u : 0u), "fltSave: close count");
    require(checks.closesAtEnd == 0, "fltSave: file closed before EndSave");
    require(checks.handlesAtEnd == (opened ? 1u : 0u), "fltSave: file not open during EndSave");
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
    if (width < 0 || height < 0 || checks.rowBytes > std::numeric_limits<int32_t>::max()) {
        require(status == kStatusCreateFailed && k.count(fake::Kind::Open) == 0,
                "fltSave: impossible bitmap");
        return 0;
    }
    if (openFails) {
        require(status == kStatusCreateFailed, "fltSave: failed open");
        return 0;
    }
    if (fetched.empty() && height > 0) {
        // The header was not written whole: only the injected write can
        // have failed.
        require(status == kStatusWriteFailed && failWriteN != 0 && k.count(fake::Kind::Write) == failWriteN,
                "fltSave: header failure");
        return 0;
    }
    // Rows, in the orientation's order, each fetched then written: the row
    // writes follow the header's, one per row.
    const std::size_t headerWrites = fetched.empty() ? k.count(fake::Kind::Write) : checks.writesBeforeRows;
    const bool headerHit = failWriteN != 0 && failWriteN <= headerWrites;
    int32_t expected = kStatusOk;
    int32_t expectedFetches = height;
    for (int32_t i = 0; i < height; ++i) {
        if (fetchFails && i == fetchFailCall) {
            expected = fetchStatus;
            expectedFetches = i + 1;
            break;
        }
        if (!headerHit && checks.rowBytes > 0 && failWriteN == headerWrites + std::size_t(i) + 1) {
            expected = kStatusWriteFailed;
            expectedFetches = i + 1;
            break;
        }
    }
    if (headerHit && fetched.empty()) {
        require(status == kStatusWriteFailed, "fltSave: header write failure");
        return 0;
    }
    require(int32_t(fetched.size()) == expectedFetches, "fltSave: number of rows fetched");
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        const int32_t want = fileOrder ? int32_t(i) : height - 1 - int32_t(i);
        require(fetched[i] == want, "fltSave: rows fetched out of order");
    }
    if (expected == kStatusOk && failWriteN > headerWrites + std::size_t(height)) {
        // A failed write after the last row can only be the data unit's fill.
        require(status == kStatusOk || status == kStatusWriteFailed, "fltSave: fill write failure");
    } else {
        require(status == expected, "fltSave: result differs from the first failure");
    }
    if (status == kStatusOk) {
        const std::size_t wanted = 2880 + std::size_t(height) * std::size_t(checks.rowBytes);
        require(k.file(kFileName).size() >= wanted, "fltSave: file shorter than header and rows");
    }
    return 0;
}
