// fltLoad: one page of a FITS file, delivered row by row in file order.
#include "Common/Fit/Page.h"
#include "Common/Fit/Samples.h"
#include "Common/io/Sizes.h"
#include "host/filter.h"

namespace fitsfilter {
namespace {

// Hands rows to the host's RowSink with the flags of their index.
class RowDelivery {
public:
    explicit RowDelivery(const LoadRequest& request) : request_(request) {}

    [[nodiscard]] Status deliver(uint8_t* row, int32_t index) const {
        uint32_t flags = kRowFlagsBase;
        if (index == 0) flags |= kRowFlagFirst;
        if (int64_t{index} == int64_t{request_.bitmap->height} - 1) flags |= kRowFlagLast;
        return request_.rowSink(request_.sinkContext, request_.bitmap, row, flags, index, 1,
                                request_.userData);
    }

private:
    const LoadRequest& request_;
};

// 8-bit pages: one read and one delivery per row through a single row
// buffer.
Status streamRows(int32_t handle, const Page& page, int32_t rowBytes, const RowDelivery& rows) {
    KernelBlock rowBuffer(kTagFit);
    if (!rowBuffer.allocate(rowBytes, 1)) return kStatusNoMemory;
    for (int32_t r = 0; r < page.height; ++r) {
        if (kernelRead(handle, rowBuffer.data(), rowBytes) != rowBytes) return kStatusReadFailed;
        if (const Status s = rows.deliver(rowBuffer.data(), r); s != kStatusOk) return s;
    }
    return kStatusOk;
}

// 16- and 32-bit pages: the whole data unit is read first, because the
// page's minimum and maximum decide the conversion of its first row. Each
// row is decoded to native order and measured as soon as it is read, while
// its bytes are still in the cache (the page's range is the union of its
// rows'; every row has at least one sample), and converted in place just
// before it is delivered.
template <typename Grey, int32_t kSampleBytes>
Status convertPage(int32_t handle, const Page& page, int32_t rowBytes, const RowDelivery& rows,
                   SampleRange (*decodeAndRange)(uint8_t*, int64_t, VectorLevel)) {
    // The row buffer is part of the loader's contract for every depth.
    KernelBlock rowBuffer(kTagFit);
    if (!rowBuffer.allocate(rowBytes, 1)) return kStatusNoMemory;
    KernelBlock pageBuffer(kTagFit);
    if (!pageBuffer.allocate(page.height * page.width, kSampleBytes)) return kStatusNoMemory;

    const VectorLevel level = detectVectorLevel();
    uint8_t* const samples = pageBuffer.data();
    SampleRange range{};
    for (int32_t r = 0; r < page.height; ++r) {
        uint8_t* const row = samples + int64_t{r} * rowBytes;
        if (kernelRead(handle, row, rowBytes) != rowBytes) return kStatusReadFailed;
        const SampleRange rowRange = decodeAndRange(row, page.width, level);
        if (r == 0 || rowRange.minimum < range.minimum) range.minimum = rowRange.minimum;
        if (r == 0 || rowRange.maximum > range.maximum) range.maximum = rowRange.maximum;
    }
    const Grey grey(range, level);
    for (int32_t r = 0; r < page.height; ++r) {
        uint8_t* const row = samples + int64_t{r} * rowBytes;
        grey.convertRow(row, page.width);
        if (const Status s = rows.deliver(row, r); s != kStatusOk) return s;
    }
    return kStatusOk;
}

// Design decision for pages without samples: a page of no rows (height 0 or
// negative) delivers nothing and succeeds; a page of empty rows (width 0, or
// no BITPIX) delivers its rows empty without reading. Neither allocates.
Status deliverEmptyRows(const Page& page, const RowDelivery& rows) {
    uint8_t none[4] = {};
    for (int32_t r = 0; r < page.height; ++r) {
        if (const Status s = rows.deliver(none, r); s != kStatusOk) return s;
    }
    return kStatusOk;
}

Status load(LoadRequest& request) {
    BitmapDescriptor& bitmap = *request.bitmap;
    if (!isSupportedDepth(bitmap.bitsPerPixel)) return kStatusBadDepth;
    if (request.fileName == nullptr) return kStatusNoFileName;

    KernelFile file;
    if (!file.open(request.fileName, kOpenFlagsRead, kOpenModeRead)) return kStatusOpenFailed;
    PageScan scan(file.handle());
    if (const Status s = scan.run(*request.options); s != kStatusOk) return s;

    const Page& page = scan.page();
    kernelSeek(file.handle(), page.dataOffset, kSeekStart);
    bitmap.orientation = kOrientationFileOrder;
    bitmap.colorOrder = colorOrderFor(page.bitsPerPixel);
    if (page.bitsPerPixel == 8) kernelPrepare8BitBitmap(&bitmap);

    const RowDelivery rows(request);
    if (page.height <= 0) return kStatusOk;

    // Row sizes are 32-bit quantities, and so are the page sizes of the
    // pages that are read whole: a size that does not fit (a negative width
    // included) is refused like a failed allocation.
    const bool deep = page.bitsPerPixel == 16 || page.bitsPerPixel == 32;
    int32_t rowBytes = 0;
    if (!productFits32(page.bitsPerPixel / 8, page.width, rowBytes)) return kStatusNoMemory;
    int32_t pageBytes = 0;
    if (deep && !productFits32(rowBytes, page.height, pageBytes)) return kStatusNoMemory;
    if (rowBytes == 0) return deliverEmptyRows(page, rows);

    // Resource ceiling: data that cannot be in the file is not allocated
    // for. The loads would fail on the short read anyway, having delivered
    // nothing: 16- and 32-bit pages read the whole page before the first
    // row, 8-bit pages fail on their first row.
    const int32_t needed = deep ? pageBytes : rowBytes;
    if (int64_t{page.dataOffset} + needed > scan.reader().fileSize) return kStatusReadFailed;

    switch (page.bitsPerPixel) {
        case 16: return convertPage<Grey16, 2>(file.handle(), page, rowBytes, rows, decode16AndRange);
        case 32: return convertPage<Grey32, 4>(file.handle(), page, rowBytes, rows, swap32AndRange);
        default: return streamRows(file.handle(), page, rowBytes, rows);
    }
}

}  // namespace
}  // namespace fitsfilter

extern "C" FLT_EXPORT int32_t fltLoad(LoadRequest* request) { return fitsfilter::load(*request); }
