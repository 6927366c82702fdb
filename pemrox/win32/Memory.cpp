// Memory services of the Windows kernel.
//
// Small blocks come from the process heap. Large ones (1 MiB and more: the
// loader's page buffers) are committed straight from VirtualAlloc: they
// start on a fresh page of zeroes and their memory goes back to the system
// as soon as they are released, however the heap is fragmented. (The heap
// itself switches to the system's pages at about this size; doing so here
// keeps the choice the kernel's rather than the heap's.) Either kind carries
// a small header just before the caller's pointer that says which kind it
// is, so release and reallocation need no table. The kernel keeps no record
// of its blocks, and the process heap serialises its own calls, so calls
// from several threads need no locking here.
//
// As in the POSIX kernel, the line number and tag are not used, blocks are
// capped at 2147483647 bytes, a block of zero bytes is a distinct releasable
// block, and a failed reallocation leaves the old block valid.

#include <cstddef>
#include <cstdint>
#include <cstring>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host/kernel.h"

namespace {

constexpr int64_t kMaxBlockBytes = INT32_MAX;
constexpr int64_t kLargeBlockBytes = int64_t{1} << 20;

// Precedes every block. mappedBytes is 0 for a heap block; for a mapped one
// it is the length of the region, which starts kMappedLead bytes before the
// caller's pointer.
struct alignas(16) BlockHeader {
    uint64_t mappedBytes;
    uint64_t size;  // the bytes the caller asked for
};
static_assert(sizeof(BlockHeader) == 16);

// A mapped block's data starts one page into its region, page-aligned, with
// the header at the end of that first page.
constexpr size_t kMappedLead = 4096;

BlockHeader* headerOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

void* dataOf(BlockHeader* header) { return reinterpret_cast<uint8_t*>(header) + sizeof(BlockHeader); }

// bytes is kLargeBlockBytes..kMaxBlockBytes. On 32-bit Windows the region
// may simply not fit in the address space; VirtualAlloc then fails.
void* allocateMapped(int64_t bytes) {
    const uint64_t length = kMappedLead + static_cast<uint64_t>(bytes);
    if (length > SIZE_MAX) return nullptr;
    void* const region =
        VirtualAlloc(nullptr, static_cast<SIZE_T>(length), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (region == nullptr) return nullptr;
    auto* const data = static_cast<uint8_t*>(region) + kMappedLead;
    *headerOf(data) = BlockHeader{length, static_cast<uint64_t>(bytes)};
    return data;
}

// The heap's blocks are aligned to 8 bytes on 32-bit Windows and 16 on
// 64-bit; the 16-byte header keeps that alignment for the caller's pointer.
void* allocateSmall(int64_t bytes) {
    void* const raw = HeapAlloc(GetProcessHeap(), 0, sizeof(BlockHeader) + static_cast<size_t>(bytes));
    if (raw == nullptr) return nullptr;
    auto* const header = static_cast<BlockHeader*>(raw);
    *header = BlockHeader{0, static_cast<uint64_t>(bytes)};
    return dataOf(header);
}

void* allocate(int64_t bytes) {
    return bytes >= kLargeBlockBytes ? allocateMapped(bytes) : allocateSmall(bytes);
}

void release(void* block) {
    BlockHeader* const header = headerOf(block);
    if (header->mappedBytes == 0) {
        HeapFree(GetProcessHeap(), 0, header);
    } else {
        VirtualFree(static_cast<uint8_t*>(block) - kMappedLead, 0, MEM_RELEASE);
    }
}

}  // namespace

extern "C" {

// count x size bytes, or null when either factor is negative, the product
// exceeds kMaxBlockBytes, or the system has no memory. The first contents
// are unspecified (heap blocks are not zeroed; mapped ones happen to be).
void* kernelAlloc(int32_t count, int32_t size, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (count < 0 || size < 0) return nullptr;
    const int64_t bytes = int64_t{count} * int64_t{size};
    if (bytes > kMaxBlockBytes) return nullptr;
    return allocate(bytes);
}

// A null block behaves as an allocation; a negative size is refused with
// null. A block that stays small is resized by HeapReAlloc, which leaves the
// old block untouched when it fails; a block that is or becomes large moves
// to a new block of the right kind.
void* kernelRealloc(void* block, int32_t newSize, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (newSize < 0) return nullptr;
    if (block == nullptr) return allocate(newSize);
    BlockHeader* const header = headerOf(block);
    if (header->mappedBytes == 0 && newSize < kLargeBlockBytes) {
        void* const grown =
            HeapReAlloc(GetProcessHeap(), 0, header, sizeof(BlockHeader) + static_cast<size_t>(newSize));
        if (grown == nullptr) return nullptr;
        auto* const moved = static_cast<BlockHeader*>(grown);
        moved->size = static_cast<uint64_t>(newSize);
        return dataOf(moved);
    }
    void* const moved = allocate(newSize);
    if (moved == nullptr) return nullptr;
    const uint64_t kept =
        header->size < static_cast<uint64_t>(newSize) ? header->size : static_cast<uint64_t>(newSize);
    std::memcpy(moved, block, static_cast<size_t>(kept));
    release(block);
    return moved;
}

// Releasing null does nothing.
int32_t kernelFree(void* block, int32_t line, const char16_t* tag) {
    (void)line;
    (void)tag;
    if (block != nullptr) release(block);
    return 0;
}

}  // extern "C"
