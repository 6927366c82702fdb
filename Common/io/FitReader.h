// Reading FITS headers: the signature, the primary header and the directory
// of image extensions, one 80-byte card at a time through the kernel.
#pragma once

#include <cstdint>

#include "Common/io/Card.h"
#include "Common/io/Kernel.h"

namespace fitsfilter {

// One page of the directory: an image extension.
struct FitImageEntry {
    int32_t width;
    int32_t height;        // 1 when the header has NAXIS = 1
    int32_t bitsPerPixel;  // 8, 16 or 32, or 0 when the header has no BITPIX
    int32_t dataOffset;    // first data byte; a multiple of 2880
};

// Per-call reader state. The caller zero-initialises it, sets handle and
// fileSize, and releases extensions (see DirectoryRelease) whatever the scan
// returned.
struct FitReader {
    int32_t handle;
    int32_t width;         // NAXIS1 of the primary image
    int32_t height;        // NAXIS2 of the primary image
    int32_t planes;        // NAXIS3 of the primary image, 0 when absent
    int32_t bitsPerPixel;  // BITPIX as read, 0 when absent
    int32_t dataOffset;    // primary data unit; a multiple of 2880
    int32_t fileSize;
    int32_t position;       // last position set by an alignment or data skip
    int32_t hasExtensions;  // nonzero once the directory holds an entry
    int32_t extensionCount;
    FitImageEntry* extensions;  // kernel memory tagged as the directory's
};

static_assert(sizeof(FitImageEntry) == 16);

// Reads the first card: kStatusOk when it is "SIMPLE  = " with a true value,
// kStatusBadFormat when not, kStatusReadFailed when it cannot be read.
[[nodiscard]] Status readSignature(FitReader& reader);

// Reads the primary header after the signature up to END and, when it says
// EXTEND = T and its axes were good, walks the rest of the file for image
// extensions.
[[nodiscard]] Status scanPrimaryHeader(FitReader& reader);

// Reads the axisCount cards that follow a primary NAXIS card.
[[nodiscard]] Status readAxisCards(FitReader& reader, int32_t axisCount);

// Moves the file forward to the next block boundary, recorded in position.
Status alignToBlock(FitReader& reader);

// The block walk over everything after the primary data unit; entered with
// the file and position at the first block boundary after that data.
[[nodiscard]] Status walkExtensions(FitReader& reader);

// Reads one extension header at the current position and lists it when it
// is an acceptable image: kStatusOk when listed, kStatusBadDepth (fails the
// file), kStatusNoMemory (the directory could not grow), and otherwise a
// status that only keeps this header out of the directory: 0 for an image
// header without NAXIS, a failure status, or an internal one for a data
// length that is negative or outside the 32-bit range.
[[nodiscard]] Status readImageExtension(FitReader& reader);

// Reads the axisCount cards that follow an extension's NAXIS card.
[[nodiscard]] Status readExtensionAxes(FitReader& reader, int32_t axisCount, int32_t& width, int32_t& height);

// Releases a reader's directory, under the caller's tag, when the owner goes.
class DirectoryRelease {
public:
    explicit DirectoryRelease(FitReader& reader, int32_t line = callerLine())
        : reader_(reader), line_(line) {}
    DirectoryRelease(const DirectoryRelease&) = delete;
    DirectoryRelease& operator=(const DirectoryRelease&) = delete;
    ~DirectoryRelease() {
        if (reader_.hasExtensions != 0 && reader_.extensions != nullptr)
            kernelFree(reader_.extensions, line_, kTagFit);
    }

private:
    FitReader& reader_;
    int32_t line_;
};

// Measures the file and rewinds it, as every scan starts.
inline void prepareReader(FitReader& reader, int32_t handle) {
    reader.handle = handle;
    reader.fileSize = kernelSeek(handle, 0, kSeekEnd);
    kernelSeek(handle, 0, kSeekStart);
}

}  // namespace fitsfilter
