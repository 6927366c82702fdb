/*
 * Chooses a bitmap block's source from its size alone, so releaseBitmap() must get the same byte
 * count as allocateBitmap() did, or the block would go back to the wrong allocator.
 */
#include "fitshost/base/BitmapMemory.hpp"

#include "pemrox/HugePages.h"

#include <new>

namespace fitshost {
namespace {

bool mapped(std::size_t bytes) { return pemrox::kMapLargeBlocks && bytes >= pemrox::kHugePageBytes; }

}  // namespace

void* allocateBitmap(std::size_t bytes) {
    if (!mapped(bytes)) return ::operator new(bytes);
    void* block = pemrox::mapOnHugePages(bytes, 0);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void releaseBitmap(void* block, std::size_t bytes) noexcept {
    if (mapped(bytes)) {
        pemrox::unmapHugePages(block, bytes, 0);
    } else {
        ::operator delete(block);
    }
}

}  // namespace fitshost
