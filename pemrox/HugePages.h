// Large blocks on transparent huge pages, for the kernel's page buffers and
// the host's bitmaps alike: an anonymous mapping whose data starts on a
// 2 MiB boundary and is marked for huge pages, so that filling it takes one
// page fault per 2 MiB rather than one per 4 KiB. Header-only, so that the
// kernel library exports nothing more for it.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace pemrox {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Whether large blocks are mapped at all. Not under AddressSanitizer: it
// sees overruns only in blocks from its own allocator, so there every
// block comes from it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapLargeBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMapLargeBlocks = false;
#else
inline constexpr bool kMapLargeBlocks = true;
#endif
#else
inline constexpr bool kMapLargeBlocks = true;
#endif

// `bytes` rounded up to whole huge pages.
[[nodiscard]] constexpr std::size_t hugePageLength(std::size_t bytes) {
    return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

// Maps `lead` bytes (a room for the caller's own header, 0 or a multiple of
// the ordinary page size) followed by hugePageLength(bytes) bytes of data
// that start on a huge-page boundary; returns the data, or null when the
// system has no memory (or `bytes` is too large to map). The system is
// asked for one huge page more than needed and the unaligned head and tail
// are given back. Where it has no transparent huge pages, madvise fails and
// the block has ordinary pages.
[[nodiscard]] inline void* mapOnHugePages(std::size_t bytes, std::size_t lead) {
    const std::size_t dataLength = hugePageLength(bytes);
    if (dataLength < bytes || dataLength > SIZE_MAX - lead - kHugePageBytes) return nullptr;
    const std::size_t length = lead + dataLength;
    const std::size_t span = length + kHugePageBytes;
    void* const raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t data = (start + lead + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::uintptr_t base = data - lead;
    if (base > start) ::munmap(raw, base - start);
    const std::uintptr_t tail = base + length;
    if (start + span > tail) ::munmap(reinterpret_cast<void*>(tail), start + span - tail);
    ::madvise(reinterpret_cast<void*>(data), dataLength, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(data);
}

// Gives back a block of mapOnHugePages(bytes, lead).
inline void unmapHugePages(void* data, std::size_t bytes, std::size_t lead) {
    ::munmap(static_cast<std::uint8_t*>(data) - lead, lead + hugePageLength(bytes));
}

}  // namespace pemrox
