// File services of the POSIX kernel.
//
// A handle is the file descriptor itself. The kernel keeps no per-handle
// state and no globals: every position and size is asked of the system, so
// calls on different handles may run at the same time. (A later per-handle
// state, e.g. a position kept in user space, belongs behind handleOffset(),
// transfer() and kernelSeek(), which are the only places that learn or move
// the position.)
//
// Offsets are limited to 2147483647 (INT32_MAX) bytes because positions and
// sizes travel as signed 32-bit values. The kernel holds that limit on every
// path instead of letting a position wrap into a plausible-looking value:
// - kernelOpen refuses, for reading, a file larger than the limit;
// - kernelSeek never places the position beyond the limit: a target above it
//   saturates at the limit, which is also what it reports;
// - kernelRead and kernelWrite never transfer a byte at or beyond the limit,
//   so at the saturated position a read reports end of file and a write
//   reports nothing written.
// kernelRead, kernelWrite and kernelSeek accept any descriptor; on one that
// cannot seek (a pipe or socket) reads and writes run without the limit and
// seeks fail with -1. kernelOpen only ever returns regular files.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "host/kernel.h"

namespace {

constexpr int64_t kMaxOffset = INT32_MAX;

// The position of a seekable handle, or -1 for one that cannot seek (or is
// not open).
int64_t handleOffset(int fd) {
    const off_t position = lseek(fd, 0, SEEK_CUR);
    return position < 0 ? -1 : int64_t{position};
}

// How many of count bytes may move at the handle's position without touching
// an offset at or beyond kMaxOffset. A handle that cannot seek has no limit.
int32_t allowedCount(int fd, int32_t count) {
    const int64_t position = handleOffset(fd);
    if (position < 0) return count;
    const int64_t room = position >= kMaxOffset ? 0 : kMaxOffset - position;
    return room < count ? static_cast<int32_t>(room) : count;
}

// Runs read() or write() until count bytes have moved, the system reports end
// of file (a zero-byte transfer), or a real error. EINTR restarts the call,
// so a short result always means end of file or an error. The result is the
// number of bytes moved, or -1 when the first call failed with nothing moved.
// A non-blocking descriptor ends the transfer at EAGAIN like any error.
template <typename Buffer, typename SystemCall>
int32_t transfer(int fd, Buffer* buffer, int32_t count, SystemCall call) {
    if (fd < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    count = allowedCount(fd, count);
    int32_t done = 0;
    while (done < count) {
        const ssize_t moved = call(fd, buffer + done, static_cast<size_t>(count - done));
        if (moved > 0) {
            done += static_cast<int32_t>(moved);
        } else if (moved < 0 && errno == EINTR) {
            continue;
        } else if (moved < 0 && done == 0) {
            return -1;
        } else {
            break;  // end of file, or an error after some bytes moved
        }
    }
    return done;
}

// Opens with the given access, refusing anything that is not a regular file
// (and, with limitSize, a file whose size does not fit the offset limit).
// O_NONBLOCK keeps the open itself from waiting: a read-only open of a FIFO
// would otherwise wait for a writer, and a write-only one for a reader (it
// now fails at once instead). Once the descriptor is known to be a regular
// file the flag is cleared, so reads and writes block as usual. O_NOCTTY
// keeps a terminal from becoming the controlling terminal meanwhile.
int32_t openRegular(const char* fileName, int access, bool limitSize) {
    const int fd = open(fileName, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat info {};
    const bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                        (!limitSize || info.st_size <= kMaxOffset);
    const int status = usable ? fcntl(fd, F_GETFL) : -1;
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" {

// Flags and mode are taken as a pair; each pair the filter uses has one
// meaning and every other pair is refused with -1 without touching the file
// system:
// - kOpenFlagsRead with kOpenModeRead: an existing regular file, read-only
//   (O_RDONLY). Files larger than 2147483647 bytes are refused, since their
//   size could not be reported.
// - kOpenFlagsCreate with kOpenModeCreate: write-only (O_WRONLY), created when
//   missing (O_CREAT, permissions 0666 less the umask) and cut to zero length
//   when it exists (O_TRUNC), so that a new save never keeps an older file's
//   tail. An existing path that is not a regular file is refused.
// A directory, FIFO, socket or device is refused for either use: a FIFO or a
// device could block a read forever or have effects of its own. Handles are
// close-on-exec.
int32_t kernelOpen(const char* fileName, int32_t flags, int32_t mode) {
    if (fileName == nullptr) return -1;
    if (flags == kOpenFlagsRead && mode == kOpenModeRead) {
        return openRegular(fileName, O_RDONLY, true);
    }
    if (flags == kOpenFlagsCreate && mode == kOpenModeCreate) {
        return openRegular(fileName, O_WRONLY | O_CREAT | O_TRUNC, false);
    }
    return -1;
}

// 0 when closed, -1 otherwise. close() is not retried on EINTR: on this
// system the descriptor is released even then, and a retry could close a
// descriptor that another thread has just been given.
int32_t kernelClose(int32_t handle) {
    if (handle < 0) return -1;
    return close(handle) == 0 ? 0 : -1;
}

// Both return the bytes moved (see transfer()); a negative count, a null
// buffer with a positive count or a bad handle is refused with -1, and a
// count of 0 moves nothing and returns 0.
int32_t kernelRead(int32_t handle, void* buffer, int32_t count) {
    return transfer(handle, static_cast<char*>(buffer), count,
                    [](int fd, char* at, size_t bytes) { return read(fd, at, bytes); });
}

int32_t kernelWrite(int32_t handle, const void* buffer, int32_t count) {
    return transfer(handle, static_cast<const char*>(buffer), count,
                    [](int fd, const char* at, size_t bytes) { return write(fd, at, bytes); });
}

// The result is always the handle's position after the call, so a caller
// that never tests it still sees where the file stands:
// - a target past the end of the file is set and returned (reads there find
//   end of file; a write there leaves a hole);
// - a target beyond 2147483647, including one whose computation overflows,
//   saturates: the position becomes 2147483647 and that is returned;
// - a target before the start leaves the position unchanged and returns it.
//   The position never moves backwards by accident, so a walk that seeks by
//   a bogus negative length cannot be carried back over ground it covered.
// The end (origin kSeekEnd) is the file's size as fstat reports it. An
// unknown origin, or a handle that is not open or cannot seek, returns -1
// and moves nothing.
int32_t kernelSeek(int32_t handle, int64_t offset, int32_t origin) {
    if (handle < 0) return -1;
    const int64_t current = handleOffset(handle);
    if (current < 0) return -1;
    int64_t base = 0;
    switch (origin) {
        case kSeekStart:
            base = 0;
            break;
        case kSeekCurrent:
            base = current;
            break;
        case kSeekEnd: {
            struct stat info {};
            if (fstat(handle, &info) != 0) return -1;
            base = int64_t{info.st_size};
            break;
        }
        default:
            return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
        target = offset > 0 ? kMaxOffset : -1;
    }
    if (target < 0) target = current;
    if (target > kMaxOffset) target = kMaxOffset;
    if (target != current && lseek(handle, static_cast<off_t>(target), SEEK_SET) != target) {
        return -1;
    }
    return static_cast<int32_t>(target);
}

}  // extern "C"
