// The memory budget of one run of the program: every large block the host
// holds for an input (snapshots, bitmaps, reader buffers, and the page
// buffer the filter allocates for 16- and 32-bit pages) is reserved from it
// first, so that a batch of jobs together keeps to one limit.
#pragma once

#include "tools/Errors.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fitstool {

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
    explicit MemoryBudget(std::uint64_t limitBytes);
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
    mutable std::mutex lock_;
    std::condition_variable released_;
    std::uint64_t used_ = 0;
    struct Holder {
        std::uint64_t bytes = 0;
        bool waiting = false;
    };
    std::map<std::thread::id, Holder> holders_;
};

// Half of the machine's physical memory: the budget when --memory is not given.
[[nodiscard]] std::uint64_t defaultMemoryLimit();

// Parses a --memory value: a whole number of bytes, optionally followed by
// K, M or G (binary multiples, either case), e.g. "512M". Returns nothing
// for anything else, zero included.
[[nodiscard]] std::optional<std::uint64_t> parseMemorySize(const std::string& text);

// A size for messages: "512 bytes", "1.5 MB", "12 GB" (binary multiples).
[[nodiscard]] std::string formatSize(std::uint64_t bytes);

}  // namespace fitstool
