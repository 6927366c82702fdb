// The directory of image extensions: a walk over the blocks that follow the
// primary data unit, listing every acceptable IMAGE extension as one page.
#include "Common/io/FitReader.h"

#include "Common/io/Sizes.h"

namespace fitsfilter {

Status readExtensionAxes(FitReader& reader, int32_t axisCount, int32_t& width, int32_t& height) {
    width = 1;
    height = 1;
    if (axisCount == 0) return kStatusNoAxes;
    Card card;
    for (int32_t i = 0; i < axisCount; ++i) {
        if (readCard(reader.handle, card) != kStatusOk) return kStatusReadFailed;
        if (i == 0) {
            if (hasKeyword(card, keyword::kNaxis1)) width = cardInteger(card);
        } else if (i == 1) {
            if (hasKeyword(card, keyword::kNaxis2)) height = cardInteger(card);
        } else if (cardInteger(card) > 1) {
            return kStatusExtraAxis;
        }
    }
    return kStatusOk;
}

namespace {

// Internal result of readImageExtension for a header whose data length is
// negative or runs past the 32-bit file range; never reaches an entry point.
constexpr Status kStatusBadDataLength = -1000;

// The data length |BITPIX| / 8 x width x height, or -1 when an axis is
// negative (two negative axes must not multiply into a plausible length) or
// the length does not fit in a signed 32-bit count.
int64_t extensionDataLength(int32_t bitsPerPixel, int32_t width, int32_t height) {
    if (width < 0 || height < 0) return -1;
    // At most 2^31 / 8: |INT32_MIN| / 8 fits.
    const auto bytesPerSample =
        int32_t((bitsPerPixel < 0 ? -int64_t{bitsPerPixel} : int64_t{bitsPerPixel}) / 8);
    int32_t length = 0;
    return productFits32(bytesPerSample, width, height, length) ? length : -1;
}

// Appends one entry, growing the directory by exactly one: the first from
// kernelAlloc, every later one from kernelRealloc. On failure the directory
// keeps the entries listed before.
Status appendEntry(FitReader& reader, const FitImageEntry& entry) {
    FitImageEntry* grown = nullptr;
    if (reader.extensions == nullptr) {
        grown = static_cast<FitImageEntry*>(kernelAlloc(1, int32_t{sizeof(FitImageEntry)}, __LINE__, kTagIo));
    } else {
        const int32_t bytes = (reader.extensionCount + 1) * int32_t{sizeof(FitImageEntry)};
        grown = static_cast<FitImageEntry*>(kernelRealloc(reader.extensions, bytes, __LINE__, kTagIo));
    }
    if (grown == nullptr) return kStatusNoMemory;
    reader.extensions = grown;
    reader.extensions[reader.extensionCount] = entry;
    reader.extensionCount += 1;
    reader.hasExtensions = 1;
    return kStatusOk;
}

}  // namespace

Status readImageExtension(FitReader& reader) {
    Status status = 0;
    int32_t bitsPerPixel = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t lastAxisCount = -1;

    Card card;
    if (readCard(reader.handle, card) != kStatusOk) return kStatusReadFailed;
    if (!hasKeyword(card, keyword::kXtension)) return kStatusNoAxes;
    const std::string_view type = cardToken(card, " '");
    if (type.size() < 5 || kernelCompare(type.data(), "IMAGE", 5) != 0) return kStatusNoAxes;

    for (;;) {
        if (readCard(reader.handle, card) != kStatusOk) return kStatusReadFailed;
        if (hasKeyword(card, keyword::kBitpix)) {
            bitsPerPixel = cardInteger(card);
            if (!isSupportedDepth(bitsPerPixel)) status = kStatusBadDepth;
        } else if (hasKeyword(card, keyword::kNaxis)) {
            lastAxisCount = cardInteger(card);
            const Status axes = readExtensionAxes(reader, lastAxisCount, width, height);
            if (status != kStatusBadDepth) status = axes;
        } else if (hasKeyword(card, keyword::kEnd)) {
            break;
        }
    }

    alignToBlock(reader);
    const int32_t dataOffset = reader.position;
    // Design decision: an extension with NAXIS = 0 has no data unit, so the
    // block right after its header is tested next, where the next header
    // stands. A data length that is negative or leaves the 32-bit range is
    // not skipped either: such a header is not listed, and the walk goes on
    // after it, so no skip can carry the walk backwards.
    const int64_t length = lastAxisCount == 0 ? 0 : extensionDataLength(bitsPerPixel, width, height);
    if (length < 0 || length > int64_t{INT32_MAX} - dataOffset) {
        if (status == kStatusOk) status = kStatusBadDataLength;
    } else if (length > 0) {
        kernelSeek(reader.handle, length, kSeekCurrent);
        alignToBlock(reader);
    }

    if (status == kStatusOk) return appendEntry(reader, {width, height, bitsPerPixel, dataOffset});
    return status;
}

Status walkExtensions(FitReader& reader) {
    while (reader.position < reader.fileSize) {
        const int32_t blockStart = reader.position;
        const Status status = readImageExtension(reader);
        // An unsupported depth fails the whole file; a failed growth stops
        // the walk rather than silently showing fewer pages than there are.
        if (status == kStatusBadDepth || status == kStatusNoMemory) return status;
        alignToBlock(reader);
        // Design decision: every step moves on by at least one block. A card
        // read that failed without moving, or a kernel that reported a
        // position behind the block just tested, must not test it again.
        const int64_t nextBlock = int64_t{blockStart} + kBlockSize;
        if (reader.position < nextBlock) {
            if (nextBlock >= reader.fileSize) break;
            reader.position = kernelSeek(reader.handle, nextBlock, kSeekStart);
            if (reader.position < nextBlock) break;
        }
    }
    return kStatusOk;
}

}  // namespace fitsfilter
