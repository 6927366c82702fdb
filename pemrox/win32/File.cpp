// File services of the Windows kernel.
//
// A handle is the Win32 file handle itself, carried in 32 bits. Windows
// keeps every kernel handle value within 32 bits, so that 32- and 64-bit
// processes can pass them to each other, and documents that truncating a
// handle to 32 bits and sign-extending it back is safe. So the kernel needs
// no table: the position is the system's file pointer of that handle, and a
// handle that the host opened with CreateFile works as well as one from
// kernelOpen. INVALID_HANDLE_VALUE is -1, kernelOpen's failure value.
//
// The choices are those of the POSIX kernel where they apply:
// - kernelOpen returns only regular files (FILE_TYPE_DISK, not a directory);
// - the save open leaves the file empty, so a new save never keeps an older
//   file's tail;
// - offsets are limited to 2147483647 (INT32_MAX) bytes because positions
//   and sizes travel as signed 32-bit values: kernelOpen refuses, for
//   reading, a file larger than that; kernelSeek never places the position
//   beyond it (a target above saturates at the limit, which is what it
//   reports; one before the start leaves the position where it was); reads
//   and writes never transfer a byte at or beyond it;
// - a transfer that moves fewer bytes than asked is continued until all
//   have moved, the file ends, or the system reports an error, so a short
//   count always means end of file or a real error;
// - writes are never buffered by the kernel: a failed write is reported by
//   the call that made it.
// Each choice that only Windows needs is explained where it is made.

#include <cstddef>
#include <cstdint>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host/kernel.h"

namespace {

constexpr int64_t kMaxOffset = INT32_MAX;

// Sign extension, as the system's own 32/64-bit handle passing does.
HANDLE toHandle(int32_t handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }

// The file pointer of a handle that can seek, or -1 for one that cannot (a
// pipe or console) or is not open.
int64_t handleOffset(HANDLE file) {
    LARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) return -1;
    return position.QuadPart;
}

// How many of count bytes may move at position without touching an offset
// at or beyond kMaxOffset. A position of -1 (cannot seek) has no limit.
int32_t allowedCount(int64_t position, int32_t count) {
    if (position < 0) return count;
    const int64_t room = position >= kMaxOffset ? 0 : kMaxOffset - position;
    return room < count ? static_cast<int32_t>(room) : count;
}

// Runs call(at, bytes, &moved) until count bytes have moved, the system
// reports end of file (a transfer of zero bytes, or a pipe whose other end
// has closed), or an error. The result is the number of bytes moved, or -1
// when the first call failed with nothing moved.
template <typename Buffer, typename SystemCall>
int32_t transferAll(Buffer* buffer, int32_t count, SystemCall call) {
    int32_t done = 0;
    while (done < count) {
        DWORD moved = 0;
        if (!call(buffer + done, static_cast<DWORD>(count - done), &moved)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
            return done == 0 ? -1 : done;
        }
        if (moved == 0) break;
        done += static_cast<int32_t>(moved);
    }
    return done;
}

// The file name as UTF-16, converted from the code page that the ANSI file
// functions (CreateFileA) would use for it: the process's ANSI code page,
// UTF-8 in a process that declares it, or the OEM one after
// SetFileApisToOEM. A name that is not valid in that code page is refused
// rather than opened under a name with substituted characters. The result
// is released with HeapFree; null on failure.
wchar_t* wideName(const char* fileName) {
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, fileName, -1, nullptr, 0);
    if (length <= 0) return nullptr;
    auto* const name =
        static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, sizeof(wchar_t) * static_cast<size_t>(length)));
    if (name == nullptr) return nullptr;
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, fileName, -1, name, length) != length) {
        HeapFree(GetProcessHeap(), 0, name);
        return nullptr;
    }
    return name;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether text starts with prefix, ASCII letters in either case.
bool startsWithAscii(const wchar_t* text, const wchar_t* prefix) {
    for (; *prefix != L'\0'; ++text, ++prefix) {
        const wchar_t a = *text >= L'A' && *text <= L'Z' ? wchar_t(*text + 32) : *text;
        const wchar_t b = *prefix >= L'A' && *prefix <= L'Z' ? wchar_t(*prefix + 32) : *prefix;
        if (isSeparator(a) && isSeparator(b)) continue;
        if (a != b) return false;
    }
    return true;
}

// Names that reach devices or pipes rather than files are refused before
// anything is opened: opening a pipe connects to its server, and opening a
// port or a volume can have effects of its own, none of which a check after
// the open could undo. They are the Win32 device namespace (\\.\PIPE\...,
// \\.\COM1, \\.\C:), the object namespace behind \\?\GLOBALROOT, and named
// pipes on a server (\\host\pipe\..., also as \\?\UNC\host\pipe\...). Other
// long paths (\\?\C:\...) and shares stay allowed.
bool namesNoFile(const wchar_t* name) {
    if (startsWithAscii(name, L"\\\\.\\") || startsWithAscii(name, L"\\\\?\\globalroot")) return true;
    const wchar_t* host = nullptr;
    if (startsWithAscii(name, L"\\\\?\\unc\\")) {
        host = name + 8;
    } else if (isSeparator(name[0]) && isSeparator(name[1]) && name[2] != L'?') {
        host = name + 2;
    }
    if (host == nullptr) return false;
    while (*host != L'\0' && !isSeparator(*host)) ++host;
    return *host != L'\0' && startsWithAscii(host + 1, L"pipe\\");
}

// A regular file: a disk file that is not a directory (and, with limitSize,
// no larger than the offset limit). Reserved device names such as CON or
// NUL open as character devices and fail here.
bool isRegular(HANDLE file, bool limitSize) {
    if (GetFileType(file) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return !limitSize || size <= static_cast<uint64_t>(kMaxOffset);
}

// Opens with the given access and disposition and keeps the handle only if
// it is a regular file. Sharing for read, write and delete gives the
// POSIX kernel's behaviour, where an open file locks nothing: the host may
// hold its own handle on the same file (as it does across fltInfo and
// fltLoad), and another process may read, replace or remove it meanwhile.
// The handle is not inherited by child processes (as O_CLOEXEC).
HANDLE openRegular(const wchar_t* name, DWORD access, DWORD disposition, DWORD hints, bool limitSize) {
    const HANDLE file = CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL | hints, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    if (!isRegular(file, limitSize)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

extern "C" {

// Flags and mode are taken as a pair; each pair the filter uses has one
// meaning and every other pair is refused with -1 without touching the file
// system:
// - kOpenFlagsRead with kOpenModeRead: an existing regular file, read-only.
//   Files larger than 2147483647 bytes are refused. The handle is opened
//   with FILE_FLAG_SEQUENTIAL_SCAN: the loader and the header scans read
//   forward, and the hint lets the system read ahead for them.
// - kOpenFlagsCreate with kOpenModeCreate: write-only, created when missing
//   and emptied when it exists. It is opened with OPEN_ALWAYS and emptied
//   with SetEndOfFile only once it is known to be a regular file, so that
//   a path naming anything else is left as it was; and unlike CREATE_ALWAYS
//   this keeps an existing file's attributes, security and other streams,
//   as O_TRUNC keeps a file's mode and owner.
// Handles start at position 0.
int32_t kernelOpen(const char* fileName, int32_t flags, int32_t mode) {
    if (fileName == nullptr) return -1;
    const bool reading = flags == kOpenFlagsRead && mode == kOpenModeRead;
    const bool creating = flags == kOpenFlagsCreate && mode == kOpenModeCreate;
    if (!reading && !creating) return -1;
    wchar_t* const name = wideName(fileName);
    if (name == nullptr) return -1;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!namesNoFile(name)) {
        file = reading ? openRegular(name, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, true)
                       : openRegular(name, GENERIC_WRITE, OPEN_ALWAYS, 0, false);
    }
    HeapFree(GetProcessHeap(), 0, name);
    if (file == INVALID_HANDLE_VALUE) return -1;
    if (creating && !SetEndOfFile(file)) {
        CloseHandle(file);
        return -1;
    }
    const auto value = reinterpret_cast<intptr_t>(file);
    if (value < 0 || value > INT32_MAX) {  // never seen: handle values are small
        CloseHandle(file);
        return -1;
    }
    return static_cast<int32_t>(value);
}

// 0 when closed, -1 otherwise. Negative values (INVALID_HANDLE_VALUE and the
// pseudo-handles of the current process and thread) are refused without a
// system call.
int32_t kernelClose(int32_t handle) {
    if (handle < 0) return -1;
    return CloseHandle(toHandle(handle)) ? 0 : -1;
}

// Both return the bytes moved (see transferAll()); a negative count, a null
// buffer with a positive count or a bad handle is refused with -1, and a
// count of 0 moves nothing and returns 0.
int32_t kernelRead(int32_t handle, void* buffer, int32_t count) {
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    const HANDLE file = toHandle(handle);
    count = allowedCount(handleOffset(file), count);
    if (count == 0) return 0;
    return transferAll(static_cast<uint8_t*>(buffer), count, [file](uint8_t* at, DWORD bytes, DWORD* moved) {
        return ReadFile(file, at, bytes, moved, nullptr) != FALSE;
    });
}

int32_t kernelWrite(int32_t handle, const void* buffer, int32_t count) {
    if (handle < 0 || count < 0 || (buffer == nullptr && count > 0)) return -1;
    const HANDLE file = toHandle(handle);
    count = allowedCount(handleOffset(file), count);
    if (count == 0) return 0;
    return transferAll(static_cast<const uint8_t*>(buffer), count,
                       [file](const uint8_t* at, DWORD bytes, DWORD* moved) {
                           return WriteFile(file, at, bytes, moved, nullptr) != FALSE;
                       });
}

// The result is always the handle's position after the call:
// - a target past the end of the file is set and returned (reads there find
//   end of file; a write there extends the file, the gap reading as zeros);
// - a target beyond 2147483647, including one whose computation overflows,
//   saturates: the position becomes 2147483647 and that is returned;
// - a target before the start leaves the position unchanged and returns it.
// The end (origin kSeekEnd) is the file's size as the system reports it,
// asked afresh each time. An unknown origin, or a handle that is not open or
// cannot seek, returns -1 and moves nothing.
int32_t kernelSeek(int32_t handle, int64_t offset, int32_t origin) {
    if (handle < 0) return -1;
    const HANDLE file = toHandle(handle);
    const int64_t current = handleOffset(file);
    if (current < 0) return -1;
    int64_t base = 0;
    switch (origin) {
        case kSeekStart: base = 0; break;
        case kSeekCurrent: base = current; break;
        case kSeekEnd: {
            LARGE_INTEGER size{};
            if (!GetFileSizeEx(file, &size)) return -1;
            base = size.QuadPart;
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
    if (target != current) {
        LARGE_INTEGER to{};
        to.QuadPart = target;
        if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return -1;
    }
    return static_cast<int32_t>(target);
}

}  // extern "C"
