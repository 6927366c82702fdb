/*
 * Finds out what kind of input a name stands for, opens it and reads it in order. The constructor
 * settles the descriptor, whether the object must close it and, for a regular file, the start
 * offset and size; the later calls work from these. Refusals to open end in refuseInput, while a
 * read error throws a ToolError of its own.
 */
#include "fitshost/input/InputFile.hpp"

#include "fitshost/base/Budget.hpp"
#include "fitshost/base/Errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace fitshost {
namespace {

// What a file that is not a regular file is, for messages.
const char* kindWords(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode)) return "it is a FIFO (named pipe), not a regular file";
    if (S_ISCHR(mode)) return "it is a character device, not a regular file";
    if (S_ISBLK(mode)) return "it is a block device, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return "it is not a regular file";
}

std::string openReason(int error) {
    switch (error) {
        case ENOENT: return "it does not exist";
        case EACCES:
        case EPERM: return "permission denied";
        case ENOTDIR: return "a folder on its path is not a folder";
        default: return std::strerror(error);
    }
}

}  // namespace

void refuseInput(const std::string& name, const std::string& why) {
    throw ToolError(
        kExitFile,
        name + ": cannot open the file: " + why + " (status " + std::to_string(kHostStatusOpenFailed) + ")",
        kHostStatusOpenFailed);
}

void refuseTooLarge(const std::string& name, std::uint64_t size, SizeKnown known) {
    const std::string bytes = std::to_string(size) + " bytes";
    refuseInput(name, known == SizeKnown::Exactly
                          ? "it is " + formatSize(size) + " (" + bytes +
                                "), over the 2 GiB limit of the format's file offsets"
                          : "it is more than " + bytes + ", the 2 GiB limit of the format's file offsets");
}

InputFile::InputFile(const std::string& path, std::uint64_t maxBytes) {
    struct stat info {};
    if (path == "-") {
        name_ = "standard input";
        fd_ = STDIN_FILENO;
        if (::fstat(fd_, &info) != 0) refuseInput(name_, std::strerror(errno));
        if (::isatty(fd_) != 0)
            refuseInput(name_, "it is a terminal; give the data through a pipe or a file");
        if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode)) {
            refuseInput(name_, kindWords(info.st_mode));
        }
    } else {
        name_ = path;
        // Looked at before opening, so that opening a device has no effect
        // of its own; looked at again once open, in case the name changed.
        if (::stat(path.c_str(), &info) != 0) refuseInput(name_, openReason(errno));
        if (!S_ISREG(info.st_mode)) refuseInput(name_, kindWords(info.st_mode));
        // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO since
        // the stat; reads of a regular file are not affected by it.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) refuseInput(name_, openReason(errno));
        owned_ = true;
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            // A type that is still regular here means that fstat itself failed, so errno has the
            // reason; it must be read before close can change it.
            const std::string why = S_ISREG(info.st_mode) ? std::strerror(errno) : kindWords(info.st_mode);
            ::close(fd_);
            refuseInput(name_, why);
        }
    }
    if (S_ISREG(info.st_mode)) {
        // Standard input redirected from a file may be partly consumed already, so the size counts
        // from the current offset: 1000 bytes at offset 200 leave 800, and at offset 1200 the size
        // is 0 rather than a wrapped difference.
        if (const off_t at = ::lseek(fd_, 0, SEEK_CUR); at >= 0) start_ = at;
        const off_t begin = start_ ? static_cast<off_t>(*start_) : 0;
        size_ = static_cast<std::uint64_t>(info.st_size > begin ? info.st_size - begin : 0);
        if (*size_ > maxBytes) {
            // The destructor does not run when the constructor throws; standard input is not owned
            // and stays open.
            if (owned_) ::close(fd_);
            refuseTooLarge(name_, *size_);
        }
    }
}

InputFile::~InputFile() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(InputFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      size_(other.size_),
      start_(other.start_) {}

int InputFile::release() {
    // After a successful release fd_ is -1 and this object can no longer read; for standard input
    // nothing changes.
    if (!owned_) return -1;
    owned_ = false;
    return std::exchange(fd_, -1);
}

// Returns to start_ rather than to 0, so that size_ still matches the bytes that follow.
bool InputFile::rewind() { return start_ && ::lseek(fd_, *start_, SEEK_SET) == *start_; }

std::size_t InputFile::read(void* into, std::size_t n) {
    auto* to = static_cast<std::uint8_t*>(into);
    std::size_t done = 0;
    // A pipe may deliver less than was asked for long before its end, so only a read of 0 bytes
    // ends the loop early.
    while (done < n) {
        const ssize_t got = ::read(fd_, to + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            throw ToolError(kExitFile, name_ + ": cannot read: " + std::strerror(errno),
                            kHostStatusOpenFailed);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace fitshost
