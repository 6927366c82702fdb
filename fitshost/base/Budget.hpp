// The memory budget of one run of the program: every large block the host
// holds for an input (snapshots, bitmaps, reader buffers, and the page
// buffer the filter allocates for 16- and 32-bit pages) is reserved from it
// first, so that a batch of jobs together keeps to one limit.
#pragma once

#include "fitshost/base/Errors.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fitshost {

// Thrown instead of a plain refusal when a reservation did not fit only
// because other jobs hold memory and all of them wait too: the job that
// gets it gives everything back (by unwinding) and may start again once
// the others have released some (MemoryBudget::awaitRelease).
class BudgetContention : public ToolError {
public:
    BudgetContention(const std::string& message, std::uint64_t othersInUse);
    // What the other jobs held when the reservation was refused.
    [[nodiscard]] std::uint64_t othersInUse() const { return othersInUse_; }

private:
    std::uint64_t othersInUse_;
};

// Thread-safe; one instance is shared by every job of a run.
//
// A reservation that does not fit waits while another thread holds memory
// from the budget and is not itself waiting (its job may finish and release
// it). When every other holder waits too, it throws BudgetContention; when
// no other thread holds memory, or the request exceeds the whole limit, it
// is refused with ToolError (kExitFile, status kHostStatusNoMemory). Either
// message names the need, the limit and --memory.
class MemoryBudget {
public:
    // `setting` is what sets the limit, named at the end of every refusal
    // so that the user knows what to change: "--memory" for the program,
    // the variable for the desktop's loader.
    explicit MemoryBudget(std::uint64_t limitBytes, std::string setting = "--memory");
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Bytes reserved from a budget, given back when destroyed. Movable; an
    // empty (default-constructed or moved-from) reservation holds nothing.
    class Reservation {
    public:
        Reservation() = default;
        ~Reservation();
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        // Reserves `bytes` more, on the same terms as reserve(). Must be
        // called on a non-empty reservation.
        void grow(std::uint64_t bytes);
        // Gives everything back now; the reservation is empty afterwards.
        void release();
        [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

    private:
        friend class MemoryBudget;
        Reservation(MemoryBudget* budget, std::uint64_t bytes, std::string what, std::thread::id owner);

        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
        std::string what_;  // the user's name for what the memory is for
        std::thread::id owner_;
    };

    // Reserves `bytes` (0 is allowed and still gives a reservation that can
    // grow). `what` starts the refusal message, e.g. the input's name.
    [[nodiscard]] Reservation reserve(std::uint64_t bytes, const std::string& what);

    // Waits until what is in use drops below `othersInUse` (see
    // BudgetContention), or nothing is in use.
    void awaitRelease(std::uint64_t othersInUse);

    [[nodiscard]] std::uint64_t limit() const { return limit_; }
    [[nodiscard]] std::uint64_t inUse() const;
    // Threads waiting for a reservation now.
    [[nodiscard]] std::size_t waiting() const;

private:
    void take(std::uint64_t bytes, const std::string& what, std::thread::id owner);
    void give(std::uint64_t bytes, std::thread::id owner);

    const std::uint64_t limit_;
    const std::string setting_;
    mutable std::mutex lock_;
    std::condition_variable released_;
    std::uint64_t used_ = 0;
    struct Holder {
        std::uint64_t bytes = 0;
        bool waiting = false;
    };
    std::map<std::thread::id, Holder> holders_;
};

// The machine's physical memory; 2 GiB when the system does not say.
[[nodiscard]] std::uint64_t physicalMemory();

// Half of the machine's physical memory: the program's budget when neither
// --memory nor FITSFILTER_MEMORY is given.
[[nodiscard]] std::uint64_t defaultMemoryLimit();

// The desktop loader's budget when FITSFILTER_MEMORY is not given, for a
// machine of `physicalBytes`: the smaller of 1 GiB and a quarter of it.
// The loader runs inside file managers and thumbnailers, several at once
// and beside everything else on the desktop, mostly for thumbnails. A
// gigabyte still shows an 8-bit page of about 500 megapixels or a 16-bit
// one of about 150 (the file's copy, the filter's page buffer, the bitmap
// and the 8-bit picture), larger than the images a desktop opens; a
// quarter of the memory keeps a small machine usable while a file is
// shown.
[[nodiscard]] std::uint64_t desktopMemoryLimit(std::uint64_t physicalBytes);

// The environment variable that the program and the loader both read for
// their budget, with --memory's syntax (512M); the program's --memory wins
// over it.
inline constexpr const char* kMemoryVariable = "FITSFILTER_MEMORY";

// The value of FITSFILTER_MEMORY; nothing when it is unset or empty.
[[nodiscard]] std::optional<std::string> memoryVariable();

// Parses a --memory value: a whole number of bytes, optionally followed by
// K, M or G (binary multiples, either case), e.g. "512M". Returns nothing
// for anything else, zero included.
[[nodiscard]] std::optional<std::uint64_t> parseMemorySize(const std::string& text);

// A size for messages: "512 bytes", "1.5 MB", "12 GB" (binary multiples).
[[nodiscard]] std::string formatSize(std::uint64_t bytes);

}  // namespace fitshost
