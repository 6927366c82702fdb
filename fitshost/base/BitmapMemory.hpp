// Storage for bitmaps: blocks of 2 MiB and more on huge pages, as the
// kernel's page buffers are (pemrox/HugePages.h), so that filling a large
// bitmap takes one page fault per 2 MiB rather than one per 4 KiB; smaller
// blocks, and every block under AddressSanitizer, from operator new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fitshost {

// Throws std::bad_alloc.
[[nodiscard]] void* allocateBitmap(std::size_t bytes);
void releaseBitmap(void* block, std::size_t bytes) noexcept;

template <class T>
struct BitmapAllocator {
    using value_type = T;
    BitmapAllocator() = default;
    template <class U>
    BitmapAllocator(const BitmapAllocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(allocateBitmap(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { releaseBitmap(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BitmapAllocator<U>&) const noexcept {
        return true;
    }
};

using BitmapBytes = std::vector<std::uint8_t, BitmapAllocator<std::uint8_t>>;

}  // namespace fitshost
