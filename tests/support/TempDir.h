// A fresh directory for one test's files (under /tmp, or the user's
// temporary folder on Windows), removed with everything in it when the
// object goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <atomic>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

class TempDir {
public:
    TempDir() {
#if defined(_WIN32)
        // Windows has no mkdtemp: a name made of the process id and a
        // counter, created only if it does not exist yet.
        static std::atomic<unsigned> counter{0};
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) return;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                base / ("fitsfilter-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(counter++));
            if (std::filesystem::create_directory(candidate, error) && !error) {
                root_ = candidate.string();
                return;
            }
        }
#else
        char pattern[] = "/tmp/fitsfilter-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) root_ = pattern;
#endif
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (root_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Empty when the directory could not be made.
    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};
