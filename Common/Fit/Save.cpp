// fltSave: one host bitmap written as a single-image FITS file.
#include "Common/Fit/Samples.h"
#include "Common/io/Card.h"
#include "Common/io/FitWriter.h"
#include "Common/io/Kernel.h"
#include "Common/io/Sizes.h"
#include "host/filter.h"

namespace fitsfilter {
namespace {

Status save(SaveRequest& request) {
    BitmapDescriptor* const bitmap = request.bitmap;
    const int32_t bitsPerPixel = request.bitsPerPixel;
    if (bitsPerPixel > 8) request.flags |= bitsPerPixel == 16 ? kSaveFlagDepth16 : kSaveFlagDepthOther;

    uintptr_t saveContext = 0;
    uintptr_t saveExtra = 0;
    uint8_t* rowBuffer = nullptr;
    // Declared before the end-of-save action so that, on every exit after
    // the open, EndSave runs first and the file is closed after it.
    KernelFile file;
    const Status begun = request.beginSave(bitmap, &saveContext, bitsPerPixel, &request.flags, &rowBuffer, 1,
                                           request.userData1, request.userData2, &saveExtra);
    const FinalAction endSave(
        [&] { request.endSave(bitmap, &saveContext, &request.flags, &rowBuffer, &saveExtra); });
    if (begun < 1) return begun;
    if (!isSupportedDepth(bitsPerPixel)) return kStatusBadDepth;

    // Design decision: a bitmap with a negative size, or rows longer than a
    // 32-bit count, cannot be written; it is refused before any file is
    // created, with the status of a file that could not be created.
    const int32_t width = bitmap->width;
    const int32_t height = bitmap->height;
    int32_t rowLength = 0;
    if (height < 0 || !productFits32(bitsPerPixel / 8, width, rowLength)) return kStatusCreateFailed;

    if (!file.open(request.fileName, kOpenFlagsCreate, kOpenModeCreate)) return kStatusCreateFailed;
    kernelSeek(file.handle(), 0, kSeekStart);
    const FitWriter writer{file.handle(), width, height, bitsPerPixel};
    if (const Status s = writeFitsHeader(writer); s != kStatusOk) return s;

    const bool fileOrder = bitmap->orientation == kOrientationFileOrder;
    const int32_t first = fileOrder ? 0 : height - 1;
    const int32_t stop = fileOrder ? height : -1;
    const int32_t step = fileOrder ? 1 : -1;
    for (int32_t r = first; r != stop; r += step) {
        const Status fetched = request.fetchRows(bitmap, saveContext, rowBuffer, r, 1, request.flags,
                                                 request.userData1, request.userData2, saveExtra);
        if (fetched != kStatusOk) return fetched;
        if (bitsPerPixel == 16)
            encodeRow16(rowBuffer, width);
        else if (bitsPerPixel == 32)
            encodeRow32(rowBuffer, rowLength);
        if (kernelWrite(file.handle(), rowBuffer, rowLength) != rowLength) return kStatusWriteFailed;
    }

    return writeDataFill(file.handle(), int64_t{rowLength} * height);
}

}  // namespace
}  // namespace fitsfilter

extern "C" FLT_EXPORT int32_t fltSave(SaveRequest* request) { return fitsfilter::save(*request); }
