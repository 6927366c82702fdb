// Fuzz target for the host program's picture readers: the PNG and the
// netpbm (PGM, PPM, PAM) reader, each on the same hostile input in memory,
// under a memory budget.
//
// Each reader either refuses the input with its ToolError or returns a
// picture whose layout is one the program can save, whose bytes are exactly
// its rows, and which is charged in full to the budget; a picture never
// needs more memory than its input can describe (netpbm: its samples;
// PNG: its compressed rows, expanded at most 24 times by the readers'
// transforms). Once the picture is gone, nothing is left charged.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "fuzz/FuzzCheck.h"
#include "fitshost/base/Budget.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/pictures/Image.hpp"
#include "fitshost/pictures/PictureFormats.hpp"
#include "fitshost/input/PictureInput.hpp"

namespace {

// Far above what any input the fuzzer makes can justify, far below
// libFuzzer's own memory limit.
constexpr std::uint64_t kBudgetBytes = std::uint64_t{512} << 20;

// The most bytes a PNG of `size` bytes can decode to: deflate shrinks at
// best about 1032:1, and a 1-bit palette row expands 24 times into RGB.
std::uint64_t pngBound(std::size_t size) { return (static_cast<std::uint64_t>(size) + 1) * 1032 * 24; }

void checkPicture(const fitshost::Image& image, const fitshost::MemoryBudget& budget, std::uint64_t bound) {
    fuzzcheck::require(image.width > 0 && image.height > 0, "a picture without pixels was returned");
    fuzzcheck::require(image.channels == 1 || image.channels == 3, "a picture with 1 or 3 channels");
    fuzzcheck::require(image.bits == 8 || image.bits == 16, "a picture of 8 or 16 bits per sample");
    fuzzcheck::require(image.data.size() == image.rowBytes() * static_cast<std::size_t>(image.height),
                       "the picture's bytes are exactly its rows");
    fuzzcheck::require(image.charge.bytes() == image.data.size(), "the picture is charged in full");
    fuzzcheck::require(budget.inUse() == image.data.size(), "nothing else is charged once the read is over");
    fuzzcheck::require(image.data.size() <= bound, "the picture is larger than its input can describe");
}

template <typename Read>
void readWith(Read read, std::span<const std::uint8_t> bytes, std::uint64_t bound) {
    fitshost::MemoryBudget budget(kBudgetBytes);
    try {
        fitshost::PictureInput input(bytes, "fuzz");
        const fitshost::Image image = read(input, budget);
        checkPicture(image, budget, bound);
    } catch (const fitshost::ToolError& e) {
        fuzzcheck::require(std::string(e.what()).rfind("fuzz: ", 0) == 0, "a refusal names its input");
    }
    fuzzcheck::require(budget.inUse() == 0, "memory is still charged after the read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    readWith(fitshost::png::read, bytes, pngBound(size));
    readWith(fitshost::pnm::read, bytes, size);
    return 0;
}
