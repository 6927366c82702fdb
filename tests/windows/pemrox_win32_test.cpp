// The Windows kernel (pemrox.dll) on real files: what it opens and refuses,
// how the save open empties a file, the seek and transfer rules at the ends
// of a file and at the 2^31 - 1 offset limit, handles the host opened with
// CreateFile, file names in the ANSI code page, and its two kinds of block.
#include "host/kernel.h"
#include "support/TempDir.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The largest offset the kernel reports and the largest file size its read open accepts. The tests
// below approach it from both sides.
constexpr int32_t kLimit = INT32_MAX;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test opens the same path through the kernel. Binary mode keeps newlines from being expanded.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Opening at the end makes tellg() the file's size. A file that cannot be opened yields an empty
// string, so a comparison with expected contents fails instead of crashing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(in ? size_t(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

class Win32Kernel : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // folder.
    void SetUp() override { ASSERT_FALSE(dir_.root().empty()); }
    TempDir dir_;
};

TEST_F(Win32Kernel, OpensOnlyRegularFilesWithTheFiltersFlagPairs) {
    const std::string file = dir_.path("a.fits");
    writeFile(file, "0123456789");
    std::filesystem::create_directory(dir_.path("folder"));
    struct Case {
        std::string name;
        int32_t flags, mode;
        bool opens;
    };
    const Case cases[] = {
        {file, kOpenFlagsRead, kOpenModeRead, true},
        {dir_.path("missing"), kOpenFlagsRead, kOpenModeRead, false},
        {dir_.path("folder"), kOpenFlagsRead, kOpenModeRead, false},
        {dir_.path("folder"), kOpenFlagsCreate, kOpenModeCreate, false},
        {"NUL", kOpenFlagsRead, kOpenModeRead, false},
        {"NUL", kOpenFlagsCreate, kOpenModeCreate, false},
        {"CON", kOpenFlagsCreate, kOpenModeCreate, false},
        {"\\\\.\\pipe\\fitsfilter-none", kOpenFlagsRead, kOpenModeRead, false},
        {"//./pipe/fitsfilter-none", kOpenFlagsCreate, kOpenModeCreate, false},
        {"\\\\?\\GLOBALROOT\\Device\\Null", kOpenFlagsRead, kOpenModeRead, false},
        {"\\\\localhost\\PIPE\\fitsfilter-none", kOpenFlagsRead, kOpenModeRead, false},
        {"\\\\?\\UNC\\localhost\\pipe\\fitsfilter-none", kOpenFlagsCreate, kOpenModeCreate, false},
        {"\\\\?\\" + std::filesystem::path(file).make_preferred().string(), kOpenFlagsRead, kOpenModeRead,
         true},
        {"", kOpenFlagsRead, kOpenModeRead, false},
        {file, kOpenFlagsRead, kOpenModeCreate, false},
        {file, kOpenFlagsCreate, kOpenModeRead, false},
        {file, 1, 0x100, false},
    };
    for (const Case& c : cases) {
        const int32_t handle = kernelOpen(c.name.c_str(), c.flags, c.mode);
        EXPECT_EQ(handle != -1, c.opens) << c.name << " " << c.flags << "/" << c.mode;
        // Closed at once, so that no handle from one case affects the sharing rules of the next.
        if (handle != -1) {
            EXPECT_EQ(kernelClose(handle), 0);
        }
    }
    EXPECT_EQ(kernelOpen(nullptr, kOpenFlagsRead, kOpenModeRead), -1);
    EXPECT_EQ(readFile(file), "0123456789");  // refused pairs touched nothing
    EXPECT_EQ(kernelClose(-1), -1);
}

TEST_F(Win32Kernel, SaveOpenCreatesOrEmptiesAndReadOpenSharesTheFile) {
    const std::string path = dir_.path("out.fits");
    int32_t handle = kernelOpen(path.c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(kernelWrite(handle, "abcdef", 6), 6);
    // While the writer is open, a reader and a host handle see the file.
    const int32_t reader = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_NE(reader, -1);
    // Eight zeroed bytes: the read asks for all eight but gets six, and the remaining zeros end
    // the string for EXPECT_STREQ.
    char got[8] = {};
    EXPECT_EQ(kernelRead(reader, got, 8), 6);
    EXPECT_STREQ(got, "abcdef");
    EXPECT_EQ(kernelRead(reader, got, 8), 0);  // end of file
    EXPECT_EQ(kernelClose(reader), 0);
    EXPECT_EQ(kernelClose(handle), 0);

    handle = kernelOpen(path.c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekEnd), 0);  // emptied by the open
    // Shorter than the first contents on purpose: without the emptying, the file would end up as
    // "xycdef".
    EXPECT_EQ(kernelWrite(handle, "xy", 2), 2);
    EXPECT_EQ(kernelClose(handle), 0);
    EXPECT_EQ(readFile(path), "xy");
}

// One handle carries its position through the whole sequence, so each expected value depends on
// the calls before it and the order cannot be changed freely.
TEST_F(Win32Kernel, SeeksAndTransfersFollowTheContract) {
    const std::string path = dir_.path("seek.fits");
    writeFile(path, std::string(100, 'a'));
    const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekEnd), 100);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekCurrent), 100);
    EXPECT_EQ(kernelSeek(handle, 40, kSeekStart), 40);
    EXPECT_EQ(kernelSeek(handle, 10, kSeekCurrent), 50);
    // 50 - 60 would be -10; the call returns the position it kept, not -1.
    EXPECT_EQ(kernelSeek(handle, -60, kSeekCurrent), 50);  // before the start: unchanged
    EXPECT_EQ(kernelSeek(handle, -10, kSeekEnd), 90);
    EXPECT_EQ(kernelWrite(handle, "x", 1), -1);  // opened for reading
    char buffer[64];
    // The position is 90 of 100, so 10 of the 64 bytes asked for remain. This also shows that the
    // refused write did not move it.
    EXPECT_EQ(kernelRead(handle, buffer, 64), 10);          // short at the end of the file
    EXPECT_EQ(kernelSeek(handle, 5000, kSeekStart), 5000);  // past the end
    EXPECT_EQ(kernelRead(handle, buffer, 8), 0);
    EXPECT_EQ(kernelSeek(handle, int64_t{1} << 40, kSeekStart), kLimit);  // saturates
    // The file's size of 100 plus INT64_MAX does not fit in 64 bits, so the sum must be limited
    // before it wraps to a negative offset.
    EXPECT_EQ(kernelSeek(handle, INT64_MAX, kSeekEnd), kLimit);           // overflow saturates too
    // The position itself moved to the limit, not just the value returned.
    EXPECT_EQ(kernelSeek(handle, 0, kSeekCurrent), kLimit);
    EXPECT_EQ(kernelRead(handle, buffer, 8), 0);  // nothing at or beyond the limit
    EXPECT_EQ(kernelSeek(handle, 0, 3), -1);      // unknown origin
    // A valid read at this position gives 0, so -1 shows that bad arguments are reported even
    // where there is nothing to read.
    EXPECT_EQ(kernelRead(handle, nullptr, 8), -1);
    EXPECT_EQ(kernelRead(handle, buffer, -1), -1);
    EXPECT_EQ(kernelClose(handle), 0);

    const int32_t writer = kernelOpen(path.c_str(), kOpenFlagsCreate, kOpenModeCreate);
    ASSERT_NE(writer, -1);
    EXPECT_EQ(kernelSeek(writer, kLimit - 3, kSeekStart), kLimit - 3);
    // From 2147483644, "abc" brings the file to exactly 2147483647 bytes. The next write finds no
    // room and returns 0, which is not an error.
    EXPECT_EQ(kernelWrite(writer, "abcdef", 6), 3);  // stops at the limit
    EXPECT_EQ(kernelWrite(writer, "abcdef", 6), 0);
    EXPECT_EQ(kernelSeek(writer, 0, kSeekEnd), kLimit);
    EXPECT_EQ(kernelClose(writer), 0);
    std::filesystem::remove(path);
}

TEST_F(Win32Kernel, ReadOpenRefusesFilesBeyondTheOffsetLimit) {
    const std::string path = dir_.path("big.fits");
    // Made with CreateFile because the kernel's own writes stop at the limit and could not produce
    // a file this large.
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    // Widened before the addition: 2147483647 + 1 would overflow in 32 bits.
    size.QuadPart = int64_t{kLimit} + 1;  // sparse on most file systems; Wine makes it sparse on Linux
    ASSERT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN));
    // Moving the pointer alone does not change the size; this call sets the file's end there.
    ASSERT_TRUE(SetEndOfFile(file));
    // The handle shares nothing, so it must be closed first: otherwise the open below would fail
    // for a sharing conflict and prove nothing about size.
    CloseHandle(file);
    EXPECT_EQ(kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead), -1);
    // One byte less is exactly the limit, which must open.
    std::filesystem::resize_file(path, std::uintmax_t{kLimit});
    const int32_t handle = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    EXPECT_NE(handle, -1);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekEnd), kLimit);
    kernelClose(handle);
    std::filesystem::remove(path);
}

// A handle that the host opened itself is a kernel handle too.
TEST_F(Win32Kernel, HostHandlesFromCreateFileWork) {
    const std::string path = dir_.path("host.fits");
    writeFile(path, "SIMPLE");
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Windows handles have only 32 significant bits even in 64-bit processes, so narrowing loses
    // nothing. The step through intptr_t is needed because a pointer cannot be cast directly to a
    // smaller integer.
    const auto handle = static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
    char got[7] = {};
    EXPECT_EQ(kernelSeek(handle, 0, kSeekEnd), 6);
    EXPECT_EQ(kernelSeek(handle, 0, kSeekStart), 0);
    EXPECT_EQ(kernelRead(handle, got, 6), 6);
    EXPECT_STREQ(got, "SIMPLE");
    // The kernel's close ends the host's handle too, so CloseHandle must not follow.
    EXPECT_EQ(kernelClose(handle), 0);
}

// Names arrive in the code page of the ANSI file functions.
TEST_F(Win32Kernel, NamesAreTakenInTheAnsiCodePage) {
    const std::wstring wide = std::filesystem::path(dir_.root()).wstring() + L"\\caf\u00e9.fits";
    char ansi[MAX_PATH * 2] = {};
    BOOL lossy = FALSE;
    // The length of -1 makes the conversion include the terminator, so the result can be passed on
    // as a C string.
    const int length = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi, sizeof ansi, nullptr, &lossy);
    if (length <= 0 || lossy) GTEST_SKIP() << "this code page has no e-acute";
    // Created through the wide function, so the name on disk does not depend on the code page; the
    // kernel must reach the same file from the ANSI bytes.
    const HANDLE file =
        CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "ok", 2, &written, nullptr);
    CloseHandle(file);
    const int32_t handle = kernelOpen(ansi, kOpenFlagsRead, kOpenModeRead);
    ASSERT_NE(handle, -1);
    char got[3] = {};
    EXPECT_EQ(kernelRead(handle, got, 2), 2);
    EXPECT_STREQ(got, "ok");
    kernelClose(handle);
}

TEST(Win32KernelMemory, SmallAndLargeBlocksHoldTheirContentsAcrossReallocation) {
    const char16_t* tag = u"Common\\Fit";
    // Large blocks are page-aligned system pages; small ones come from the heap.
    auto* large = static_cast<uint8_t*>(kernelAlloc(1 << 20, 2, __LINE__, tag));
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4096, 0u);
    // Filling all 2097152 bytes shows that the whole block is writable, not just its first page.
    std::memset(large, 0x5A, size_t{2} << 20);
    auto* small = static_cast<uint8_t*>(kernelRealloc(large, 100, __LINE__, tag));  // large to small
    ASSERT_NE(small, nullptr);
    // A reallocation keeps the smaller of the two sizes, here 100 bytes. The old pointer must not
    // be used after it.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(small[i], 0x5A);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 8, 0u);
    // A different value in each byte reveals a shifted or partial copy, which the uniform fill
    // could not.
    for (int i = 0; i < 100; ++i) small[i] = uint8_t(i);
    auto* grown = static_cast<uint8_t*>(kernelRealloc(small, 3 << 20, __LINE__, tag));  // small to large
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(grown[i], uint8_t(i));
    // Touches the last byte, at index 3145727, to show that the block really grew to its full
    // size.
    grown[(3 << 20) - 1] = 1;
    EXPECT_EQ(kernelFree(grown, __LINE__, tag), 0);

    void* empty1 = kernelAlloc(0, 8, __LINE__, tag);
    void* empty2 = kernelAlloc(8, 0, __LINE__, tag);
    ASSERT_NE(empty1, nullptr);
    // Empty blocks are real and distinct, so each needs its own free.
    EXPECT_NE(empty1, empty2);
    kernelFree(empty1, __LINE__, tag);
    kernelFree(empty2, __LINE__, tag);
    EXPECT_EQ(kernelAlloc(-1, 8, __LINE__, tag), nullptr);
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would then pass for an empty block.
    EXPECT_EQ(kernelAlloc(65536, 65536, __LINE__, tag), nullptr);  // beyond 2^31 - 1 bytes
    EXPECT_EQ(kernelFree(nullptr, __LINE__, tag), 0);
}

}  // namespace
