/*
 * Reads a FITS primary header card by card into a FitReader. readSignature takes the first card,
 * so it must run before scanPrimaryHeader, which reads on to END and hands the cards after NAXIS
 * to readAxisCards. With good axes the first block boundary after END becomes the data offset;
 * with EXTEND true as well, the primary data is skipped and walkExtensions takes over.
 */
#include "Common/io/FitReader.h"

#include "Common/io/Sizes.h"

namespace fitsfilter {

Status readSignature(FitReader& reader) {
    Card card;
    if (readCard(reader.handle, card) != kStatusOk) return kStatusReadFailed;
    if (kernelCompare(card.bytes, "SIMPLE  = ", 10) != 0) return kStatusBadFormat;
    return cardIsTrue(card) ? kStatusOk : kStatusBadFormat;
}

Status readAxisCards(FitReader& reader, int32_t axisCount) {
    reader.width = 1;
    reader.height = 1;
    if (axisCount == 0) return kStatusNoAxes;
    Card card;
    for (int32_t i = 0; i < axisCount; ++i) {
        if (readCard(reader.handle, card) != kStatusOk) return kStatusReadFailed;
        // The card's place decides the axis and the keyword only confirms it: a first card that is
        // not NAXIS1 is consumed and leaves width at 1.
        if (i == 0) {
            if (hasKeyword(card, keyword::kNaxis1)) reader.width = cardInteger(card);
        } else if (i == 1) {
            if (hasKeyword(card, keyword::kNaxis2)) reader.height = cardInteger(card);
        } else if (i == 2 && hasKeyword(card, keyword::kNaxis3)) {
            reader.planes = cardInteger(card);
        } else if (cardInteger(card) > 1) {
            // Further axes pass while their length is at most 1: NAXIS4 = 1 is skipped, NAXIS4 = 3
            // ends the read here.
            return kStatusExtraAxis;
        }
    }
    return kStatusOk;
}

Status alignToBlock(FitReader& reader) {
    reader.position = kernelSeek(reader.handle, 0, kSeekCurrent);
    const int32_t remainder = reader.position % kBlockSize;
    // At position 3000 the remainder is 120, so the file moves 2760 bytes on to 5760.
    if (remainder != 0) reader.position = kernelSeek(reader.handle, kBlockSize - remainder, kSeekCurrent);
    return kStatusOk;
}

namespace {

// The primary data length as the format's 32-bit arithmetic gives it:
// (BITPIX / 8) x NAXIS2 x NAXIS1 wrapped to a signed 32-bit count, planes
// left out. A hostile header can make it negative; the walk that follows
// guards its own progress.
int32_t wrappedPrimaryDataLength(const FitReader& reader) {
    return wrappingProduct32(reader.bitsPerPixel / 8, reader.height, reader.width);
}

}  // namespace

Status scanPrimaryHeader(FitReader& reader) {
    Status status = kStatusOk;
    bool extend = false;
    Card card;
    for (;;) {
        if (readCard(reader.handle, card) != kStatusOk) return kStatusReadFailed;
        if (hasKeyword(card, keyword::kBitpix)) {
            reader.bitsPerPixel = cardInteger(card);
            if (!isSupportedDepth(reader.bitsPerPixel)) return kStatusBadDepth;
        } else if (hasKeyword(card, keyword::kNaxis)) {
            // A bad axis status is kept, not returned, so the scan still reads on to END.
            status = readAxisCards(reader, cardInteger(card));
        } else if (hasKeyword(card, keyword::kExtend)) {
            if (cardIsTrue(card)) extend = true;
        } else if (hasKeyword(card, keyword::kEnd)) {
            break;
        }
    }
    // Waits for END, because planes and depth come from different cards.
    if (reader.planes > 1 && reader.bitsPerPixel != 8) return kStatusBadFormat;
    if (status == kStatusOk) {
        alignToBlock(reader);
        reader.dataOffset = kernelSeek(reader.handle, 0, kSeekCurrent);
    }
    if (!extend || status != kStatusOk) return status;

    reader.position = kernelSeek(reader.handle, wrappedPrimaryDataLength(reader), kSeekCurrent);
    alignToBlock(reader);
    return walkExtensions(reader);
}

}  // namespace fitsfilter
