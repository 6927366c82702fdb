// fltInfo: what a file holds, for a file the host has opened.
#include "Common/Fit/Page.h"
#include "Common/io/Sizes.h"
#include "host/filter.h"

namespace fitsfilter {
namespace {

// The page's size as a bitmap whose rows are padded to 4 bytes. Computed in
// 64 bits from the 32-bit bit patterns of the header values, so that a
// hostile width can never wrap into a small size; a product beyond 64 bits
// saturates.
uint64_t bitmapByteSize(int32_t width, int32_t height, int32_t bitsPerPixel) {
    const uint64_t rowBits = uint64_t(uint32_t(bitsPerPixel)) * uint32_t(width);
    const uint64_t stride = ((rowBits + 31) >> 3) & ~uint64_t{3};
    return saturatingProduct64(uint32_t(height), stride);
}

Status describe(InfoRequest& request) {
    ReadOptions& options = *request.options;
    PageScan scan(request.fileHandle);
    if (const Status s = scan.run(options); s != kStatusOk) return s;

    InfoRecord& info = *request.info;
    const FitReader& reader = scan.reader();
    if (reader.hasExtensions != 0 && pageCount(reader) > 1) info.totalPages = pageCount(reader);
    const Page& page = scan.page();
    info.pageNumber = options.pageNumber;
    info.width = page.width;
    info.height = page.height;
    info.bitsPerPixel = page.bitsPerPixel;
    info.formatCode = kFormatFits;
    info.colorOrder = colorOrderFor(page.bitsPerPixel);
    info.orientation = kOrientationFileOrder;
    info.passThrough1 = options.passThrough1;
    info.passThrough2 = options.passThrough2;
    info.byteSize = bitmapByteSize(page.width, page.height, page.bitsPerPixel);
    return kStatusOk;
}

}  // namespace
}  // namespace fitsfilter

extern "C" FLT_EXPORT int32_t fltInfo(InfoRequest* request) { return fitsfilter::describe(*request); }
