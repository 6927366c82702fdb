// Byte services and the bitmap preparation of the kernel, the same on every
// platform.
//
// Results that callers ignore still follow one convention: 0 for done, -1 for
// a call refused because of its arguments.

#include <cstdint>
#include <cstring>

#include "host/kernel.h"

extern "C" {

// 0 when the count bytes are equal, otherwise -1 or 1 in the order memcmp
// gives. A negative count, or a null buffer with a positive count, compares
// unequal (-1) so that a malformed comparison is never taken for a match.
int32_t kernelCompare(const void* a, const void* b, int32_t count) {
    if (count == 0) return 0;
    if (count < 0 || a == nullptr || b == nullptr) return -1;
    const int result = std::memcmp(a, b, static_cast<size_t>(count));
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Overlapping ranges are allowed (the copy behaves as memmove): the contract
// does not forbid overlap and the cost is nil.
int32_t kernelCopy(void* destination, const void* source, int32_t count) {
    if (count == 0) return 0;
    if (count < 0 || destination == nullptr || source == nullptr) return -1;
    std::memmove(destination, source, static_cast<size_t>(count));
    return 0;
}

// The byte stored is the low 8 bits of value, as memset takes it.
int32_t kernelFill(void* destination, int32_t value, int32_t count) {
    if (count == 0) return 0;
    if (count < 0 || destination == nullptr) return -1;
    std::memset(destination, static_cast<int>(static_cast<uint8_t>(value & 0xFF)),
                static_cast<size_t>(count));
    return 0;
}

// This kernel's bitmaps carry no palette or other storage that the kernel
// owns, so an 8-bit bitmap needs no preparation: the call checks the pointer
// and changes nothing. In particular it leaves every field the filter set
// (orientation and colorOrder among them) exactly as it found them.
int32_t kernelPrepare8BitBitmap(BitmapDescriptor* bitmap) { return bitmap == nullptr ? -1 : 0; }

}  // extern "C"
