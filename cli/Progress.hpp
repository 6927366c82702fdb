// The progress of work in many parts on a terminal: "[done/total] name" on
// one line of standard error, first drawn once the work has taken a second
// and redrawn as parts finish. Lines printed through it clear it first.
#pragma once

#include "cli/Commands.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace fitscli {

// Thread-safe: parts may finish, and errors be printed, from any thread.
class Progress {
public:
    // Shown only on a terminal, for work that has parts, unless quiet.
    Progress(std::size_t total, const CommonArgs& common);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void partDone(const std::string& name);
    // printError, with the progress line cleared and drawn again after it.
    void printError(const std::string& message);
    // Clears the line for good.
    void finish();

private:
    void showAfterASecond(std::stop_token stop);
    void draw();
    void clear();

    std::size_t total_;
    bool enabled_;
    std::mutex lock_;
    std::condition_variable_any wake_;
    std::size_t done_ = 0;
    std::string last_;
    bool shown_ = false;
    bool visible_ = false;
    std::jthread ticker_;
};

}  // namespace fitscli
