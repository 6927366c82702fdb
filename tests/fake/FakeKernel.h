// The in-memory kernel: a second implementation of the twelve kernel
// services of host/kernel.h for unit tests and fuzzers.
//
// The services are free C functions, so their state is one object per
// thread. A test creates a KernelScope, which resets that state on entry and
// on exit, and drives and inspects the kernel through it:
//
//     fake::KernelScope k;
//     k.addFile("a.fits", bytes);
//     k.failAlloc(2);                    // the second kernelAlloc returns null
//     ... call the filter ...
//     EXPECT_THAT(k.problems(), IsEmpty()); // no leak, no bad free or close
//
// Semantics the filter may rely on, chosen to match the real kernel:
// - kernelOpen(name, 0, 0x100) opens an existing file to read and seek;
//   kernelOpen(name, 0x102, 0x80) creates the file or opens it to write and
//   seek, cutting it to zero length. Every other flag/mode pair fails (-1).
//   Handles are never reused within a scope, so a closed handle stays
//   recognisably closed.
// - Positions are signed 32-bit. A seek past the end succeeds and returns the
//   requested position; reads there return 0, writes there extend the file
//   with a zero gap. A seek whose target is negative or above INT32_MAX
//   leaves the position where it was and returns that position.
// - Reads past the end return short counts. Reads on a write handle and
//   writes on a read handle fail with -1 and are recorded as errors.
// - Every block is its own exactly sized malloc, so AddressSanitizer sees an
//   access one byte past it; new blocks and the grown part of a reallocated
//   block are filled with 0xA5 so code that relies on first contents shows.
//   kernelRealloc always moves the block (the old pointer is freed), so a
//   stale pointer after a reallocation is a use after free. kernelRealloc of
//   null allocates, as C realloc does. kernelFree(null) is recorded and does
//   nothing, as C free does.
// - kernelPrepare8BitBitmap records a copy of the descriptor and changes
//   nothing in it.
// - No exception leaves a kernel function; if the ledger cannot grow, an
//   allocation returns null and other calls return -1.
#ifndef FITSFILTER_TESTS_FAKE_FAKEKERNEL_H
#define FITSFILTER_TESTS_FAKE_FAKEKERNEL_H

#include "host/kernel.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

enum class Kind : std::uint8_t {
    Alloc,
    Realloc,
    Free,
    Open,
    Close,
    Read,
    Write,
    Seek,
    Compare,
    Copy,
    Fill,
    Prepare
};
inline constexpr std::size_t kKindCount = 12;

std::string_view kindName(Kind kind);

// One kernel call, in the order made. Fields that do not apply to a kind
// keep their defaults.
struct Event {
    Kind kind = Kind::Alloc;
    std::uint64_t sequence = 0;  // 1-based position in the ledger
    bool injected = false;       // the result was forced by fault injection
    std::int32_t handle = -1;    // open (the result), close, read, write, seek
    std::uint64_t block = 0;     // block id: alloc/realloc result, realloc/free argument
    std::int64_t count = 0;      // alloc: element count; realloc: new size; read,
                                 // write, compare, copy, fill: byte count
    std::int64_t size = 0;       // alloc: element size; fill: byte value
    std::int64_t offset = 0;     // seek: offset
    std::int32_t origin = 0;     // seek: origin
    std::int32_t flags = 0;      // open
    std::int32_t mode = 0;       // open
    std::int64_t result = 0;     // the value returned (alloc/realloc: block id or 0)
    std::int64_t position = 0;   // read, write: the file position before the call
    std::int32_t line = 0;       // alloc, realloc, free
    std::u16string tag;          // alloc, realloc, free
    std::string fileName;        // open, and the file behind every handle call
    BitmapDescriptor bitmap{};   // prepare: the descriptor as it was at the call
};

// A live block. Its id is the sequence number of the allocation that made it
// (1 for the first kernelAlloc of the scope, and so on; a kernelRealloc keeps
// the id and changes bytes).
struct Block {
    std::uint64_t id = 0;
    std::size_t bytes = 0;
    const void* pointer = nullptr;
    std::int32_t line = 0;  // of the allocation (or of the last reallocation)
    std::u16string tag;
};

// A successful free or close by the filter, in the order made.
struct Release {
    bool isClose = false;
    // free: the block released, with its allocation's line and tag
    std::uint64_t block = 0;
    std::size_t bytes = 0;
    std::int32_t allocLine = 0;
    std::u16string allocTag;
    std::int32_t freeLine = 0;
    std::u16string freeTag;
    // close
    std::int32_t handle = -1;
    std::string fileName;
};

std::ostream& operator<<(std::ostream& out, const Block& block);
std::ostream& operator<<(std::ostream& out, const Release& release);
std::ostream& operator<<(std::ostream& out, const Event& event);
std::string toUtf8(std::u16string_view text);

// Owns the calling thread's kernel state for its lifetime. One scope per
// thread at a time; the destructor frees every block still live (so a leak
// shows in the ledger, not as a process leak) and forgets every file.
class KernelScope {
public:
    KernelScope();
    ~KernelScope();
    KernelScope(const KernelScope&) = delete;
    KernelScope& operator=(const KernelScope&) = delete;

    // Files.
    void addFile(const std::string& name, std::vector<std::uint8_t> bytes);
    void addFile(const std::string& name, std::string_view bytes);
    bool hasFile(const std::string& name) const;
    // The current contents; empty when there is no such file.
    std::vector<std::uint8_t> file(const std::string& name) const;
    void removeFile(const std::string& name);
    // A read handle opened as the host would for fltInfo. The open is not in
    // the ledger, the handle is not in openHandles(), and closing it through
    // kernelClose is an error; the filter's reads and seeks on it are
    // recorded and subject to fault injection like any other. -1 when there
    // is no such file.
    std::int32_t openForHost(const std::string& name);
    void closeForHost(std::int32_t handle);
    bool isOpen(std::int32_t handle) const;
    // Current position of an open handle, or -1.
    std::int64_t position(std::int32_t handle) const;

    // Ledger.
    const std::vector<Event>& events() const;
    std::vector<Event> events(Kind kind) const;
    std::size_t count(Kind kind) const;
    std::vector<Block> liveBlocks() const;
    std::size_t liveBytes() const;
    std::size_t peakLiveBytes() const;
    std::size_t largestRequest() const;  // bytes of the largest alloc or realloc asked
    // Handles the filter opened and has not closed.
    std::vector<std::int32_t> openHandles() const;
    const std::vector<Release>& releases() const;
    // releases() as text for order assertions: "free <bytes> <allocation
    // tag>" or "close <file name>", e.g.
    // ElementsAre("free 12 Common\\Fit", "free 32 Common\\io", "close a.fits").
    std::vector<std::string> releaseSummary() const;
    // Contract violations: double free, free of an unknown pointer, close of
    // an unknown, closed or host-owned handle, use of a closed or unknown
    // handle, negative counts, null tags, wrong-direction transfers.
    const std::vector<std::string>& errors() const;
    // errors(), plus one line per live block and per handle left open.
    // Empty after a call that released everything it took.
    std::vector<std::string> problems() const;

    // Fault injection. n counts calls of that kind from the start of the
    // scope, 1-based, successful or not.
    void failAlloc(std::size_t n);    // the nth kernelAlloc returns null
    void failRealloc(std::size_t n);  // the nth kernelRealloc returns null
    void failOpen(std::size_t n);     // the nth kernelOpen returns -1
    // The nth kernelRead (or kernelWrite) transfers only min(keep, count - 1)
    // bytes (0 for a zero count) and returns that count.
    void failRead(std::size_t n, std::int32_t keep = 0);
    void failWrite(std::size_t n, std::int32_t keep = 0);
    // The same, counting only calls on one handle (e.g. the host's).
    void failReadOfHandle(std::int32_t handle, std::size_t n, std::int32_t keep = 0);
    // Every read (write) of the named file transfers nothing at or beyond byte
    // offset k: the call crossing k returns what lies before k, later calls
    // at or past k return 0. Seeks and the file's size are unaffected. May
    // be set before the file exists.
    void limitReads(const std::string& name, std::int64_t k);
    void limitWrites(const std::string& name, std::int64_t k);
    // The nth kernelSeek leaves the position unchanged and returns value.
    void failSeek(std::size_t n, std::int32_t value);
    // Every call of kind after the first n fails: alloc and realloc return
    // null, open returns -1, read and write transfer nothing and return 0,
    // seek leaves the position and returns -1. Other kinds cannot fail.
    void failAfter(Kind kind, std::size_t n);
    // Allocations and reallocations above this many bytes return null
    // (not injected, not an error): the ceiling of a machine's memory.
    // Default 1 GiB.
    void setAllocLimit(std::size_t bytes);
    // With recording off (for fuzzers' speed), events() stays empty; counts,
    // blocks, releases, errors and fault injection work as before.
    void recordEvents(bool on);
};

}  // namespace fake

#endif  // FITSFILTER_TESTS_FAKE_FAKEKERNEL_H
