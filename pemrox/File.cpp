// File services of the POSIX kernel.
//
// A handle is the file descriptor itself.
//
// Design decision: the kernel keeps a process-wide table of the handles it
// opened (kernelOpen), indexed by descriptor, holding each one's position
// and read-ahead buffer. The filter itself keeps no state; the table is the
// kernel's inner working, so that
// - a seek that only asks for or sets the position costs no system call
//   (reads and writes then go to pread/pwrite at the tracked position, and
//   the descriptor's own offset is not used);
// - small reads (header cards) are served from a read-ahead buffer instead
//   of one system call each.
// Each slot is an atomic pointer, published by kernelOpen and withdrawn by
// kernelClose before the descriptor is released, so calls on different
// handles may run at the same time without a lock; one handle must not
// serve two calls at once (the host's contract). A handle from kernelOpen is
// moved only through the kernel and released with kernelClose. Descriptors
// that are not in the table (those the host opened by other means, or a
// number beyond the table) keep working through plain read, write and lseek
// on the descriptor's own offset.
//
// Writes are never buffered: every kernelWrite reaches the system before it
// returns, so a failed write is reported by the call that made it (callers
// ignore kernelClose's result).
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

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "host/kernel.h"

namespace {

constexpr int64_t kMaxOffset = INT32_MAX;

// Reads of fewer bytes than this are served from the read-ahead buffer;
// longer ones (image rows) go straight to the caller's buffer. The size was
// measured: a block walk over a large file that reads one card per 2880-byte
// block runs near its fastest with 64-256 KiB refills, while one pread per
// card costs several times as much. A read-only mapping of the file would
// walk faster still, but a file cut short by another process while mapped
// (a save over the same path, say) raises SIGBUS in the host instead of
// giving a short read, so reads always go through pread.
constexpr int32_t kReadAheadBytes = 128 * 1024;
// The read-ahead buffer starts on a page boundary. Its refills mostly start
// on page boundaries of the file, and the system's copy from the page cache
// runs at a quarter of its speed when the destination lies 1 to 31 bytes
// past the source's place in its page, which is where a block that malloc
// serves by mmap starts (16 bytes into its page): a load's time then
// depended on where malloc happened to put the buffer.
constexpr size_t kPageBytes = 4096;
constexpr int32_t kDirectReadBytes = 16 * 1024;

// The state of one handle that kernelOpen returned.
struct OpenFile {
    int64_t position = 0;   // 0..kMaxOffset
    bool readOnly = false;  // only then is the read-ahead used
    // Bytes [bufferStart, bufferStart + bufferLength) of the file, or none.
    int64_t bufferStart = 0;
    int32_t bufferLength = 0;
    uint8_t* buffer = nullptr;  // kReadAheadBytes, allocated at the first small read
};

// Descriptors 0..kTableSize-1 can be tracked; higher ones run untracked.
constexpr int kTableSize = 1 << 16;
std::atomic<OpenFile*> g_openFiles[kTableSize];

OpenFile* tracked(int fd) {
    if (fd < 0 || fd >= kTableSize) return nullptr;
    return g_openFiles[fd].load(std::memory_order_acquire);
}

// ---- untracked descriptors: the descriptor's own offset

// The position of a seekable handle, or -1 for one that cannot seek (or is
// not open).
int64_t handleOffset(int fd) {
    const off_t position = lseek(fd, 0, SEEK_CUR);
    return position < 0 ? -1 : int64_t{position};
}

// How many of count bytes may move at position without touching an offset
// at or beyond kMaxOffset. A position of -1 (cannot seek) has no limit.
int32_t allowedCount(int64_t position, int32_t count) {
    if (position < 0) return count;
    const int64_t room = position >= kMaxOffset ? 0 : kMaxOffset - position;
    return room < count ? static_cast<int32_t>(room) : count;
}

// Runs call(at, bytes, done) until count bytes have moved, the system
// reports end of file (a zero-byte transfer), or a real error. EINTR
// restarts the call, so a short result always means end of file or an
// error. The result is the number of bytes moved, or -1 when the first call
// failed with nothing moved. A non-blocking descriptor ends the transfer at
// EAGAIN like any error.
template <typename Buffer, typename SystemCall>
int32_t transferAll(Buffer* buffer, int32_t count, SystemCall call) {
    int32_t done = 0;
    while (done < count) {
        const ssize_t moved = call(buffer + done, static_cast<size_t>(count - done), done);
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

// ---- tracked handles: the position in OpenFile

// Reads count bytes at the handle's position straight from the file.
int32_t readDirect(int fd, OpenFile& file, uint8_t* buffer, int32_t count) {
    const int64_t at = file.position;
    return transferAll(buffer, count, [fd, at](uint8_t* to, size_t bytes, int32_t done) {
        return pread(fd, to, bytes, static_cast<off_t>(at + done));
    });
}

// Serves a small read from the read-ahead buffer, refilling it from the
// position when it does not hold the bytes asked for. The buffer only ever
// holds what the file held when it was read; every position change is a
// plain number, so a seek needs no invalidation: a read after it simply
// finds whether its bytes are in the buffer.
int32_t readBuffered(int fd, OpenFile& file, uint8_t* buffer, int32_t count) {
    int32_t done = 0;
    while (done < count) {
        const int64_t at = file.position + done;
        if (at >= file.bufferStart && at < file.bufferStart + file.bufferLength) {
            const int64_t available = file.bufferStart + file.bufferLength - at;
            const int32_t take = available < count - done ? static_cast<int32_t>(available) : count - done;
            std::memcpy(buffer + done, file.buffer + (at - file.bufferStart), static_cast<size_t>(take));
            done += take;
            continue;
        }
        // The refill never reaches beyond the offset limit, which the
        // caller has already applied to count.
        const int64_t room = kMaxOffset - at;
        const int32_t want = room < kReadAheadBytes ? static_cast<int32_t>(room) : kReadAheadBytes;
        file.bufferLength = 0;
        const int32_t got =
            transferAll(file.buffer, want, [fd, at](uint8_t* to, size_t bytes, int32_t moved) {
                return pread(fd, to, bytes, static_cast<off_t>(at + moved));
            });
        if (got < 0) return done == 0 ? -1 : done;
        file.bufferStart = at;
        file.bufferLength = got;
        if (got == 0) break;  // end of file
    }
    return done;
}

int32_t readTracked(int fd, OpenFile& file, uint8_t* buffer, int32_t count) {
    count = allowedCount(file.position, count);
    if (count == 0) return 0;
    int32_t moved = -1;
    if (file.readOnly && count < kDirectReadBytes) {
        if (file.buffer == nullptr)
            file.buffer = static_cast<uint8_t*>(std::aligned_alloc(kPageBytes, kReadAheadBytes));
        moved = file.buffer != nullptr ? readBuffered(fd, file, buffer, count)
                                       : readDirect(fd, file, buffer, count);
    } else {
        moved = readDirect(fd, file, buffer, count);
    }
    if (moved > 0) file.position += moved;
    return moved;
}

// Only read-only handles read ahead, so no handle that can write holds
// read-ahead bytes for a write to make stale.
int32_t writeTracked(int fd, OpenFile& file, const uint8_t* buffer, int32_t count) {
    count = allowedCount(file.position, count);
    if (count == 0) return 0;
    const int64_t at = file.position;
    const int32_t moved =
        transferAll(buffer, count, [fd, at](const uint8_t* from, size_t bytes, int32_t done) {
            return pwrite(fd, from, bytes, static_cast<off_t>(at + done));
        });
    if (moved > 0) file.position += moved;
    return moved;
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
    const bool usable =
        fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (!limitSize || info.st_size <= kMaxOffset);
    const int status = usable ? fcntl(fd, F_GETFL) : -1;
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Enters a descriptor that kernelOpen just made into the table. A slot that
// still holds an entry belonged to a descriptor released without
// kernelClose; the system has reused its number, so the entry is stale. A
// descriptor that cannot be entered (beyond the table, or no memory) is
// still a good handle, served untracked.
void track(int fd, bool readOnly) {
    if (fd >= kTableSize) return;
    auto* file = static_cast<OpenFile*>(std::malloc(sizeof(OpenFile)));
    if (file != nullptr) {
        *file = OpenFile{};
        file->readOnly = readOnly;
    }
    OpenFile* const stale = g_openFiles[fd].exchange(file, std::memory_order_acq_rel);
    if (stale != nullptr) {
        std::free(stale->buffer);
        std::free(stale);
    }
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
// close-on-exec and start at position 0.
int32_t kernelOpen(const char* fileName, int32_t flags, int32_t mode) {
    if (fileName == nullptr) return -1;
    int fd = -1;
    bool readOnly = false;
    if (flags == kOpenFlagsRead && mode == kOpenModeRead) {
        fd = openRegular(fileName, O_RDONLY, true);
        readOnly = true;
    } else if (flags == kOpenFlagsCreate && mode == kOpenModeCreate) {
        fd = openRegular(fileName, O_WRONLY | O_CREAT | O_TRUNC, false);
    }
    if (fd >= 0) track(fd, readOnly);
    return fd;
}

// 0 when closed, -1 otherwise. The table entry is withdrawn before the
// descriptor is released, so a number that the system hands out again at
// once never meets this handle's state. close() is not retried on EINTR: on
// this system the descriptor is released even then, and a retry could close
// a descriptor that another thread has just been given.
int32_t kernelClose(int32_t handle) {
    if (handle < 0) return -1;
    OpenFile* const file =
        handle < kTableSize ? g_openFiles[handle].exchange(nullptr, std::memory_order_acq_rel) : nullptr;
    const int result = close(handle);
    if (file != nullptr) {
        std::free(file->buffer);
        std::free(file);
    }
    return result == 0 ? 0 : -1;
}

// Both return the bytes moved (see transferAll()); a negative count, a null
// buffer with a positive count or a bad handle is refused with -1, and a
// count of 0 moves nothing and returns 0.
int32_t kernelRead(int32_t handle, void* buffer, int32_t count) {
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    auto* const bytes = static_cast<uint8_t*>(buffer);
    if (OpenFile* const file = tracked(handle)) return readTracked(handle, *file, bytes, count);
    count = allowedCount(handleOffset(handle), count);
    return transferAll(bytes, count,
                       [handle](uint8_t* at, size_t length, int32_t) { return read(handle, at, length); });
}

int32_t kernelWrite(int32_t handle, const void* buffer, int32_t count) {
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    const auto* const bytes = static_cast<const uint8_t*>(buffer);
    if (OpenFile* const file = tracked(handle)) return writeTracked(handle, *file, bytes, count);
    count = allowedCount(handleOffset(handle), count);
    return transferAll(bytes, count, [handle](const uint8_t* at, size_t length, int32_t) {
        return write(handle, at, length);
    });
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
// The end (origin kSeekEnd) is the file's size as fstat reports it, asked
// afresh each time. An unknown origin, or a handle that is not open or
// cannot seek, returns -1 and moves nothing. On a handle from kernelOpen the
// origins kSeekStart and kSeekCurrent make no system call.
int32_t kernelSeek(int32_t handle, int64_t offset, int32_t origin) {
    if (handle < 0) return -1;
    OpenFile* const file = tracked(handle);
    const int64_t current = file != nullptr ? file->position : handleOffset(handle);
    if (current < 0) return -1;
    int64_t base = 0;
    switch (origin) {
        case kSeekStart: base = 0; break;
        case kSeekCurrent: base = current; break;
        case kSeekEnd: {
            struct stat info {};
            if (fstat(handle, &info) != 0) return -1;
            base = int64_t{info.st_size};
            // Every header scan starts by measuring the file: from then on
            // no byte is served that was read ahead before, so a change made
            // to the file between two calls on one handle is always seen.
            if (file != nullptr) file->bufferLength = 0;
            break;
        }
        default: return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
        target = offset > 0 ? kMaxOffset : -1;
    }
    if (target < 0) target = current;
    if (target > kMaxOffset) target = kMaxOffset;
    if (file != nullptr) {
        file->position = target;
    } else if (target != current && lseek(handle, static_cast<off_t>(target), SEEK_SET) != target) {
        return -1;
    }
    return static_cast<int32_t>(target);
}

}  // extern "C"
