/*
 * Keeps one status line on standard error current while several threads report. One mutex guards
 * the count, the last name and the line's state, and draw() and clear() rely on their caller
 * holding it. Until the ticker thread sets shown_, draw() writes nothing.
 */
#include "cli/Progress.hpp"

#include "cli/Reports.hpp"
#include "fitshost/base/Errors.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>

namespace fitscli {

Progress::Progress(std::size_t total, const CommonArgs& common)
    : total_(total), enabled_(!common.quiet && total > 0 && ::isatty(STDERR_FILENO) != 0) {
    if (enabled_) ticker_ = std::jthread([this](std::stop_token stop) { showAfterASecond(stop); });
}

Progress::~Progress() { finish(); }

void Progress::partDone(const std::string& name) {
    std::lock_guard hold(lock_);
    ++done_;
    last_ = name;
    draw();
}

void Progress::printError(const std::string& message) {
    std::lock_guard hold(lock_);
    clear();
    fitscli::printError(message);
    draw();
}

void Progress::finish() {
    // Joined before the lock is taken, because the ticker needs that lock to leave its wait.
    if (ticker_.joinable()) {
        ticker_.request_stop();
        ticker_.join();
    }
    std::lock_guard hold(lock_);
    clear();
    shown_ = false;
}

void Progress::showAfterASecond(std::stop_token stop) {
    std::unique_lock hold(lock_);
    // The predicate is constantly false, so only the timeout or a stop request ends the wait.
    if (!wake_.wait_for(hold, stop, std::chrono::seconds(1), [] { return false; }) &&
        !stop.stop_requested()) {
        shown_ = true;
        draw();
    }
}

void Progress::draw() {
    if (!shown_) return;
    std::cerr << "\r\033[K[" << done_ << "/" << total_ << "] " << fitshost::escapeControls(last_)
              << std::flush;
    visible_ = true;
}

void Progress::clear() {
    if (visible_) std::cerr << "\r\033[K" << std::flush;
    visible_ = false;
}

}  // namespace fitscli
