#include "Common/io/FitWriter.h"

#include <charconv>

#include "Common/io/Card.h"

namespace fitsfilter {

namespace {

constexpr int32_t kFixedValueEnd = 29;  // 0-based index of column 30

class CardBuilder {
public:
    // Blanks the card and puts the keyword field in columns 1-8; value cards
    // get "=" in column 9.
    void start(const char (&field)[9], bool valueCard) {
        kernelFill(card_.bytes, ' ', kCardSize);
        kernelCopy(card_.bytes, field, 8);
        card_.bytes[8] = valueCard ? '=' : ' ';
    }

    // A value right-justified to column 30.
    void putFixed(const char* text, int32_t length) {
        for (int32_t i = 0; i < length; ++i) card_.bytes[kFixedValueEnd - (length - 1) + i] = text[i];
    }

    // A decimal value left-justified from column 11, as "%d" writes it.
    void putDecimal(int32_t value) {
        char* const first = card_.bytes + kValueColumn;
        std::to_chars(first, card_.bytes + kCardSize, value);
    }

    [[nodiscard]] Status write(int32_t handle) const {
        return kernelWrite(handle, card_.bytes, kCardSize) == kCardSize ? kStatusOk : kStatusWriteFailed;
    }

    // Writes count blanks from the blanked card buffer, a card at a time.
    [[nodiscard]] Status writeBlanks(int32_t handle, int32_t count) {
        kernelFill(card_.bytes, ' ', kCardSize);
        while (count > 0) {
            const int32_t chunk = count < kCardSize ? count : kCardSize;
            if (kernelWrite(handle, card_.bytes, chunk) != chunk) return kStatusWriteFailed;
            count -= chunk;
        }
        return kStatusOk;
    }

private:
    Card card_;
};

}  // namespace

Status writeFitsHeader(const FitWriter& writer) {
    CardBuilder card;

    card.start(keyword::kSimple, true);
    card.putFixed("T", 1);
    if (card.write(writer.handle) != kStatusOk) return kStatusWriteFailed;

    card.start(keyword::kBitpix, true);
    if (writer.bitsPerPixel == 8)
        card.putFixed("8", 1);
    else if (writer.bitsPerPixel == 16)
        card.putFixed("16", 2);
    else
        card.putFixed("32", 2);
    if (card.write(writer.handle) != kStatusOk) return kStatusWriteFailed;

    card.start(keyword::kNaxis, true);
    card.putFixed("2", 1);
    if (card.write(writer.handle) != kStatusOk) return kStatusWriteFailed;

    card.start(keyword::kNaxis1, true);
    card.putDecimal(writer.width);
    if (card.write(writer.handle) != kStatusOk) return kStatusWriteFailed;

    card.start(keyword::kNaxis2, true);
    card.putDecimal(writer.height);
    if (card.write(writer.handle) != kStatusOk) return kStatusWriteFailed;

    card.start(keyword::kEnd, false);
    if (card.write(writer.handle) != kStatusOk) return kStatusWriteFailed;

    // The fill is taken from the absolute position, not from where the
    // header began. Every fill write is checked: a header that is not whole
    // is a failed save.
    int32_t remainder = kernelSeek(writer.handle, 0, kSeekCurrent) % kBlockSize;
    if (remainder < 0) remainder += kBlockSize;
    if (remainder == 0) return kStatusOk;
    return card.writeBlanks(writer.handle, kBlockSize - remainder);
}

Status writeDataFill(int32_t handle, int64_t dataBytes) {
    // In 0..kBlockSize - 1 for any dataBytes, so the fill fits the array.
    const auto count = int32_t((kBlockSize - dataBytes % kBlockSize) % kBlockSize);
    if (count == 0) return kStatusOk;
    char zeros[kBlockSize];
    kernelFill(zeros, 0, count);
    return kernelWrite(handle, zeros, count) == count ? kStatusOk : kStatusWriteFailed;
}

}  // namespace fitsfilter
