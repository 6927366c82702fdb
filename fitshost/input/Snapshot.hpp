// A private, sealed, in-memory copy of one input: what the filter reads.
//
// The filter is called twice for a page (fltInfo to describe it, fltLoad to
// deliver it) and opens its input by name each time. Handing it the user's
// path would let the file change between the calls, so that the rows
// delivered no longer match the bitmap sized from the description. The
// host therefore copies the input once into an anonymous memory file
// (memfd), seals it against every change, and gives the filter that file's
// /proc/self/fd path: every open of it, by any call, sees the same bytes.
// Data the host produces itself (standard input, decompressed or extracted
// data) is appended the same way before sealing.
//
// A snapshot is charged to the run's MemoryBudget as it grows and may not
// exceed the filter's 2 GiB offset limit. Messages about it name the user's
// input (`name`), never the /proc path.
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

class Snapshot {
public:
    // Empty and writable. `name` is the user's name for the input, used in
    // every message. Throws ToolError (kExitFile) when no memory file can be
    // made.
    Snapshot(std::string name, MemoryBudget& budget);
    // A copy of the regular file `path`, or of standard input for "-",
    // sealed. Anything else (a missing file, a directory, a FIFO, a device,
    // a socket, a terminal as standard input, a file over kMaxInputBytes) is
    // refused at once with ToolError (kExitFile, status
    // kHostStatusOpenFailed or kHostStatusNoMemory) saying what it is.
    [[nodiscard]] static Snapshot ofFile(const std::string& path, MemoryBudget& budget);
    // For inputs that are only described (fltInfo), never loaded: a
    // regular file is held open and not copied, since no bitmap depends on
    // its bytes staying the same from one call to the next; each call sees
    // the file as it is then, through the same descriptor. Standard input,
    // which can be read only once, is copied as by ofFile. Refuses what
    // ofFile refuses. bytes() is not available on a held file.
    [[nodiscard]] static Snapshot heldOpen(const std::string& path, MemoryBudget& budget);

    ~Snapshot();
    Snapshot(Snapshot&& other) noexcept;
    Snapshot& operator=(Snapshot&& other) noexcept;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Appends `n` bytes; only before seal(). Throws ToolError when the
    // budget or the offset limit would be exceeded, or the write fails.
    void append(const void* data, std::size_t n);
    // Appends everything `fd` yields until its end, under the same limits.
    void appendFrom(int fd);
    // Charges the budget now for `n` bytes still to be appended, so that
    // what cannot fit is refused before any work is done for it; the same
    // refusals as append().
    void reserve(std::size_t n);
    // Appends `n` bytes, zero at first, that `write` fills in place (from
    // any number of threads) through a writable view valid during the call;
    // only before seal(). The limits are checked before the bytes exist.
    // What `write` throws reaches the caller; the snapshot is then to be
    // abandoned.
    void appendInPlace(std::size_t n, const std::function<void(std::span<std::uint8_t>)>& write);
    // Makes the contents final: no write, growth or shrinking is possible
    // afterwards, through any descriptor. Idempotent; not for a held file.
    void seal();
    [[nodiscard]] bool sealed() const { return sealed_; }
    // Whether this is the user's file held open (heldOpen) rather than a copy.
    [[nodiscard]] bool held() const { return held_; }

    // The path the filter opens: "/proc/self/fd/N" of the memory file (or
    // of the held file).
    [[nodiscard]] const std::string& kernelPath() const { return kernelPath_; }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    // The budget the snapshot is charged to, for what is made from it.
    [[nodiscard]] MemoryBudget& budget() const { return *budget_; }
    // The contents, read-only; only once sealed. Valid while the snapshot
    // lives.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const;

private:
    struct Held {};
    Snapshot(Held, std::string name, MemoryBudget& budget, int fd, std::uint64_t size);
    void close() noexcept;
    void grow(std::size_t n);

    std::string name_;
    MemoryBudget* budget_;
    MemoryBudget::Reservation charge_;
    int fd_ = -1;
    std::string kernelPath_;
    std::uint64_t size_ = 0;
    bool sealed_ = false;
    bool held_ = false;
    void* map_ = nullptr;
};

}  // namespace fitshost
