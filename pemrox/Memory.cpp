// Memory services of the POSIX kernel (the byte services are in Bytes.cpp).
//
// Small blocks come from malloc. Large ones (2 MiB and more: the loader's
// page buffers) are on huge pages (HugePages.h) where the system allows it:
// a fresh page buffer is otherwise dominated by its page faults, one per
// 4 KiB, which cost more than reading the page's bytes into it. Either kind carries a small header
// just before the caller's pointer that says which kind it is, so release
// and reallocation need no table. The kernel keeps no record of its blocks,
// so calls from several threads need no locking.
//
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

#include <sys/mman.h>
#include <unistd.h>

#include "host/kernel.h"
#include "pemrox/HugePages.h"

namespace {

// The largest block the kernel hands out. Every count that the services take
// is a signed 32-bit value, so no single read, write, copy or fill can cover
// more than this; capping blocks at the same bound keeps every block size
// representable in the callers' own types.
constexpr int64_t kMaxBlockBytes = INT32_MAX;

// Blocks of this size or more are mapped; smaller ones come from malloc.
constexpr int64_t kLargeBlockBytes = int64_t{pemrox::kHugePageBytes};

// Precedes every block. mappedBytes is 0 for a malloc block; for a mapped
// one it is the length of the mapping, which starts mappedLead() bytes
// before the caller's pointer.
struct alignas(16) BlockHeader {
    uint64_t mappedBytes;
    uint64_t size;  // the bytes the caller asked for
};
static_assert(sizeof(BlockHeader) == 16);

// A mapped block's data starts on a huge-page boundary, one ordinary page
// into its mapping; the header sits at the end of that page. The data then
// spans whole huge pages only, none of them taken for the header's sake.
size_t mappedLead() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
}

BlockHeader* headerOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

void* dataOf(BlockHeader* header) { return reinterpret_cast<uint8_t*>(header) + sizeof(BlockHeader); }

// The data starts on a huge-page boundary, one ordinary page into its
// mapping, the header at the end of that page.
void* allocateMapped(int64_t bytes) {
    void* const data = pemrox::mapOnHugePages(static_cast<size_t>(bytes), mappedLead());
    if (data == nullptr) return nullptr;
    *headerOf(data) = BlockHeader{mappedLead() + pemrox::hugePageLength(static_cast<size_t>(bytes)),
                                  static_cast<uint64_t>(bytes)};
    return data;
}

void* allocateSmall(int64_t bytes) {
    auto* const header =
        static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + static_cast<size_t>(bytes)));
    if (header == nullptr) return nullptr;
    *header = BlockHeader{0, static_cast<uint64_t>(bytes)};
    return dataOf(header);
}

// bytes is 0..kMaxBlockBytes. A block of zero bytes is still a distinct,
// releasable block: the callers may ask for an empty row, and a null result
// would read as "out of memory".
void* allocate(int64_t bytes) {
    return pemrox::kMapLargeBlocks && bytes >= kLargeBlockBytes ? allocateMapped(bytes)
                                                                : allocateSmall(bytes);
}

void release(void* block) {
    BlockHeader* const header = headerOf(block);
    if (header->mappedBytes == 0) {
        std::free(header);
    } else {
        munmap(static_cast<uint8_t*>(block) - mappedLead(), static_cast<size_t>(header->mappedBytes));
    }
}

}  // namespace

extern "C" {

// count x size bytes, or null when either factor is negative, the product
// exceeds kMaxBlockBytes, or the system has no memory. The first contents
// are unspecified (small blocks are not zeroed; mapped ones happen to be).
void* kernelAlloc(int32_t count, int32_t size, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (count < 0 || size < 0) return nullptr;
    const int64_t bytes = int64_t{count} * int64_t{size};  // cannot overflow 64 bits
    if (bytes > kMaxBlockBytes) return nullptr;
    return allocate(bytes);
}

// A null block behaves as an allocation. A negative size is refused with null
// and, as on every failure, the old block stays valid and unchanged. A block
// that stays small is resized in place by realloc where it can be; a block
// that is or becomes large moves to a new block of the right kind.
void* kernelRealloc(void* block, int32_t newSize, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (newSize < 0) return nullptr;
    if (block == nullptr) return allocate(newSize);
    BlockHeader* const header = headerOf(block);
    if (header->mappedBytes == 0 && (!pemrox::kMapLargeBlocks || newSize < kLargeBlockBytes)) {
        auto* const grown = static_cast<BlockHeader*>(
            std::realloc(header, sizeof(BlockHeader) + static_cast<size_t>(newSize)));
        if (grown == nullptr) return nullptr;
        grown->size = static_cast<uint64_t>(newSize);
        return dataOf(grown);
    }
    void* const moved = allocate(newSize);
    if (moved == nullptr) return nullptr;
    const uint64_t kept =
        header->size < static_cast<uint64_t>(newSize) ? header->size : static_cast<uint64_t>(newSize);
    std::memcpy(moved, block, static_cast<size_t>(kept));
    release(block);
    return moved;
}

// Releasing null does nothing, as free() does.
int32_t kernelFree(void* block, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (block != nullptr) release(block);
    return 0;
}

}  // extern "C"
