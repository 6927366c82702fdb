// What the filter is given to read: a file it opens by a /proc/self/fd
// path, under the user's name for every message. Two kinds: the sealed
// private copy that loads need (Snapshot), and the user's own file held
// open for what is only described (HeldFile).
#pragma once

#include "fitshost/base/Budget.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace fitshost {

// The largest input the filter can address: its file offsets are signed
// 32-bit quantities.
inline constexpr std::uint64_t kMaxInputBytes = 0x7FFFFFFF;

// Reads up to `n` bytes at `offset` into `into`; returns how many it read,
// fewer only at the end of the file or on a failed read.
using FileReader = std::function<std::size_t(std::uint64_t offset, std::uint8_t* into, std::size_t n)>;

// A reader of bytes held in memory, which must outlive it.
[[nodiscard]] FileReader memoryReader(std::span<const std::uint8_t> file);

class FilterInput {
public:
    virtual ~FilterInput() = default;

    // The user's name for the input: every message starts with it.
    [[nodiscard]] const std::string& name() const { return name_; }
    // The path the filter opens: "/proc/self/fd/N".
    [[nodiscard]] const std::string& kernelPath() const { return kernelPath_; }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The budget the input is charged to, for what is made from it.
    [[nodiscard]] MemoryBudget& budget() const { return *budget_; }
    // Reads the input's bytes at any offset, as they are now.
    [[nodiscard]] virtual FileReader reader() const = 0;

protected:
    FilterInput(std::string name, MemoryBudget& budget) : name_(std::move(name)), budget_(&budget) {}
    FilterInput(FilterInput&&) noexcept = default;
    FilterInput& operator=(FilterInput&&) noexcept = default;

    // Takes `fd` as the input's descriptor; throws ToolError (kExitFile) when
    // its /proc path cannot be read (no /proc mounted), closing nothing.
    void adopt(int fd);

    std::string name_;
    MemoryBudget* budget_;
    int fd_ = -1;
    std::string kernelPath_;
    std::uint64_t size_ = 0;
};

}  // namespace fitshost
