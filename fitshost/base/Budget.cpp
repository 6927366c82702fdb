/*
 * Keeps one count of reserved bytes shared by threads, plus a record per thread of what it holds
 * and whether it is blocked. Reserving and growing both go through take(), which waits, refuses or
 * charges the count; giving up a reservation goes through give(), which lowers the count and wakes
 * the waiters. A job refused with BudgetContention unwinds, calls awaitRelease() and can then
 * start over. The remaining functions derive a limit from the machine or from text and format
 * sizes for messages.
 */
#include "fitshost/base/Budget.hpp"

#include "fitshost/base/Errors.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace fitshost {

BudgetContention::BudgetContention(const std::string& message, std::uint64_t othersInUse)
    : ToolError(kExitFile, message, kHostStatusNoMemory), othersInUse_(othersInUse) {}

MemoryBudget::MemoryBudget(std::uint64_t limitBytes, std::string setting)
    : limit_(limitBytes), setting_(std::move(setting)) {}

// The caller must have released its own reservations first, since used_ counts them too. The test
// for zero lets a call with othersInUse 0 return.
void MemoryBudget::awaitRelease(std::uint64_t othersInUse) {
    std::unique_lock guard(lock_);
    released_.wait(guard, [&] { return used_ == 0 || used_ < othersInUse; });
}

std::uint64_t MemoryBudget::inUse() const {
    std::lock_guard guard(lock_);
    return used_;
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& [id, holder] : holders_) count += holder.waiting ? 1 : 0;
    return count;
}

// The charge stays with the reserving thread, even when the reservation is later moved to, grown
// or released on another.
MemoryBudget::Reservation MemoryBudget::reserve(std::uint64_t bytes, const std::string& what) {
    const std::thread::id owner = std::this_thread::get_id();
    take(bytes, what, owner);
    return Reservation(this, bytes, what, owner);
}

void MemoryBudget::take(std::uint64_t bytes, const std::string& what, std::thread::id owner) {
    std::unique_lock guard(lock_);
    // Testing bytes against the limit first keeps limit_ - bytes from wrapping. With a limit of
    // 100 and 70 in use, 30 fits and 31 does not.
    auto fits = [&] { return bytes <= limit_ && used_ <= limit_ - bytes; };
    // Another holder that is still running may finish and give its memory
    // back; holders that are all waiting never will.
    auto othersRunning = [&] {
        for (const auto& [id, holder] : holders_) {
            if (id != owner && holder.bytes != 0 && !holder.waiting) return true;
        }
        return false;
    };
    // The last running holder does not wait here: it finds the others all waiting and falls
    // through to the refusal, which keeps the threads from blocking each other for good. A request
    // above the whole limit skips the wait.
    while (bytes <= limit_ && !fits() && othersRunning()) {
        holders_[owner].waiting = true;
        released_.wait(guard);
        holders_[owner].waiting = false;
    }
    if (!fits()) {
        const std::uint64_t mine = holders_.count(owner) != 0 ? holders_[owner].bytes : 0;
        if (mine == 0) holders_.erase(owner);
        std::string message = what + ": needs " + formatSize(bytes);
        if (used_ != 0 && bytes <= limit_) message += " more with " + formatSize(used_) + " in use";
        message += ", over the memory budget of " + formatSize(limit_) + " (" + setting_ + ")";
        // With a limit of 100, 30 held here, 60 by others and 20 more asked, 90 exceeds 80 and the
        // exception carries 60. Once this job has unwound, awaitRelease(60) waits for the others
        // to drop below that.
        if (bytes <= limit_ && used_ > mine) throw BudgetContention(message, used_ - mine);
        throw ToolError(kExitFile, message, kHostStatusNoMemory);
    }
    used_ += bytes;
    holders_[owner].bytes += bytes;
}

void MemoryBudget::give(std::uint64_t bytes, std::thread::id owner) {
    {
        std::lock_guard guard(lock_);
        used_ -= bytes;
        auto it = holders_.find(owner);
        if (it != holders_.end()) {
            it->second.bytes -= bytes;
            // A waiting thread's entry stays even at zero bytes, so waiting() still counts it.
            if (it->second.bytes == 0 && !it->second.waiting) holders_.erase(it);
        }
    }
    // Waiters want different amounts and awaitRelease() shares the condition, so waking just one
    // could pick a thread that still cannot go on.
    released_.notify_all();
}

MemoryBudget::Reservation::Reservation(MemoryBudget* budget, std::uint64_t bytes, std::string what,
                                       std::thread::id owner)
    : budget_(budget), bytes_(bytes), what_(std::move(what)), owner_(owner) {}

MemoryBudget::Reservation::~Reservation() { release(); }

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      what_(std::move(other.what_)),
      owner_(other.owner_) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        what_ = std::move(other.what_);
        owner_ = other.owner_;
    }
    return *this;
}

void MemoryBudget::Reservation::grow(std::uint64_t bytes) {
    if (budget_ == nullptr) throw std::logic_error("growing an empty memory reservation");
    if (bytes == 0) return;
    budget_->take(bytes, what_, owner_);
    // Reached only if take() did not throw, so a refused growth leaves the reservation as it was.
    bytes_ += bytes;
}

void MemoryBudget::Reservation::release() {
    if (budget_ != nullptr && bytes_ != 0) budget_->give(bytes_, owner_);
    budget_ = nullptr;
    bytes_ = 0;
}

std::uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return std::uint64_t{2} << 30;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t defaultMemoryLimit() { return physicalMemory() / 2; }

// The two bounds meet at 4 GiB: a 2 GiB machine gets 512 MiB, an 8 GiB one 1 GiB.
std::uint64_t desktopMemoryLimit(std::uint64_t physicalBytes) {
    return std::min(std::uint64_t{1} << 30, physicalBytes / 4);
}

std::optional<std::string> memoryVariable() {
    const char* value = std::getenv(kMemoryVariable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::uint64_t> parseMemorySize(const std::string& text) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Checked before multiplying, because unsigned overflow would wrap silently to a smaller
        // size.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0) return std::nullopt;
    unsigned shift = 0;
    if (i < text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[i]))) {
            case 'K': shift = 10; break;
            case 'M': shift = 20; break;
            case 'G': shift = 30; break;
            default: return std::nullopt;
        }
        if (++i != text.size()) return std::nullopt;
    }
    // Shifting the maximum down tests the result without overflow: with G the largest number
    // accepted is 17179869183.
    if (value == 0 || value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

std::string formatSize(std::uint64_t bytes) {
    constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10.0 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

}  // namespace fitshost
