// The user's regular file held open rather than copied, for an input that
// is only described (fltInfo), never loaded: no bitmap depends on its
// bytes staying the same from one call to the next, so each call sees the
// file as it is then, through the same descriptor. Nothing is charged to
// the budget for it.
#pragma once

#include "fitshost/input/FilterInput.hpp"

#include <string>

namespace fitshost {

class HeldFile final : public FilterInput {
public:
    // Opens the regular file `path` (not "-": standard input can be read
    // only once, and is copied instead). Refuses what Snapshot::ofFile
    // refuses.
    HeldFile(const std::string& path, MemoryBudget& budget);
    ~HeldFile() override;
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&&) = delete;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // pread through the held descriptor, whatever its offset.
    [[nodiscard]] FileReader reader() const override;
};

}  // namespace fitshost
