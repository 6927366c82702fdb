// Memory and byte services of the POSIX kernel.
//
// Every service here is stateless: the kernel keeps no table of blocks and
// no global of any kind, so calls from several threads need no locking.
// The line number and tag that the allocation services receive are not used
// by this kernel; a debugging kernel could log them or keep a ledger of live
// blocks keyed by them (the in-memory test kernel does).
//
// Results that callers ignore still follow one convention: 0 for done, -1 for
// a call refused because of its arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/kernel.h"

namespace {

// The largest block the kernel hands out. Every count that the services take
// is a signed 32-bit value, so no single read, write, copy or fill can cover
// more than this; capping blocks at the same bound keeps every block size
// representable in the callers' own types.
constexpr int64_t kMaxBlockBytes = INT32_MAX;

// A block of zero bytes is still a distinct, releasable block: the callers
// may ask for an empty row, and a null result would read as "out of memory".
size_t systemSize(int64_t bytes) {
    return bytes == 0 ? 1 : static_cast<size_t>(bytes);
}

}  // namespace

extern "C" {

// count x size bytes, or null when either factor is negative, the product
// exceeds kMaxBlockBytes, or the system has no memory. The first contents
// are whatever the system allocator leaves (not zeroed).
void* kernelAlloc(int32_t count, int32_t size, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (count < 0 || size < 0) return nullptr;
    const int64_t bytes = int64_t{count} * int64_t{size};  // cannot overflow 64 bits
    if (bytes > kMaxBlockBytes) return nullptr;
    return std::malloc(systemSize(bytes));
}

// A null block behaves as an allocation. A negative size is refused with null
// and, as on every failure, the old block stays valid and unchanged.
void* kernelRealloc(void* block, int32_t newSize, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (newSize < 0) return nullptr;
    return std::realloc(block, systemSize(newSize));
}

// Releasing null does nothing, as free() does.
int32_t kernelFree(void* block, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    std::free(block);
    return 0;
}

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
int32_t kernelPrepare8BitBitmap(BitmapDescriptor* bitmap) {
    return bitmap == nullptr ? -1 : 0;
}

}  // extern "C"
