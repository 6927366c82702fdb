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
// input (`name`), never the /proc path. An input only described is held
// open instead (HeldFile).
#pragma once

#include "fitshost/base/Budget.hpp"
#include "fitshost/input/FilterInput.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace fitshost {

class Snapshot final : public FilterInput {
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

    ~Snapshot() override;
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
    // afterwards, through any descriptor. Idempotent.
    void seal();
    [[nodiscard]] bool sealed() const { return sealed_; }

    // The contents, read-only; only once sealed. Valid while the snapshot
    // lives.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    // Reads bytes(); only once sealed.
    [[nodiscard]] FileReader reader() const override;

private:
    void close() noexcept;
    void grow(std::size_t n);

    MemoryBudget::Reservation charge_;
    bool sealed_ = false;
    void* map_ = nullptr;
};

}  // namespace fitshost
