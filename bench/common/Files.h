// Plain file work for both bench programs: whole reads and writes, the
// page-cache warm-up every input gets before it is timed, and the fresh
// temporary folders the inputs and outputs live in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

size_t roundUp(size_t n, size_t to);

// read() and write() until the count is moved; false on an error or end of
// file first.
bool readAll(int fd, uint8_t* buffer, size_t bytes);
bool writeAll(int fd, const uint8_t* buffer, size_t bytes);

// The file's size in bytes, -1 when it cannot be read.
int64_t fileSize(const std::string& path);

// Reads a file once so that every case finds it in the page cache.
void warm(const std::string& path);

// The folder a run's scratch files go to by default: /dev/shm where it
// exists (so that the disk's write-back does not blur the work), otherwise
// the system's temporary folder.
std::string memoryFolder();

// A fresh folder base/prefix_XXXXXX made with mkdtemp, removed with
// everything in it when the owner goes, unless kept; path() is empty when
// it could not be made.
class TempFolder {
public:
    TempFolder(const std::string& base, const std::string& prefix, bool keep = false);
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool keep_;
};

}  // namespace bench
