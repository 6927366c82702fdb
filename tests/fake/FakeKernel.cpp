/*
 * Implements the extern "C" kernel functions in memory: files are byte vectors, handles are
 * numbers in a map, and blocks come from malloc and are entered in a ledger. Each function runs
 * its body through guarded; the body counts the call, records an event, notes misuse as an error
 * text and then does the work, and the allocating, opening, transfer and seek calls first look for
 * a planned failure. All of them share one thread-local state, which KernelScope clears when it
 * begins and ends. A test therefore creates the scope first, adds files and planned failures, runs
 * the code under test, and reads events, releases and problems() while the scope still exists.
 */
#include "tests/fake/FakeKernel.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>

namespace fake {
namespace {

// A value other than zero, so that code which relies on fresh memory being zero gives wrong
// results instead of passing by luck.
constexpr std::uint8_t kFreshPattern = 0xA5;
constexpr std::size_t kTagLimit = 256;  // a longer tag is taken as unterminated
constexpr std::int32_t kFirstHandle = 3;

// Shared by the name in the file map and by every handle opened on it, so bytes written through a
// handle are seen at once by file() and by other handles.
struct FileData {
    std::vector<std::uint8_t> bytes;
};

// An entry stays in the map after it is closed, which lets a later call be reported as using a
// closed handle instead of an unknown one.
struct Handle {
    std::string name;
    std::shared_ptr<FileData> file;  // kept alive even if the name is removed
    std::int64_t position = 0;
    bool writable = false;
    // Set for a handle from openForHost. The filter may use it but not close it, and it does not
    // count as left open.
    bool hostOwned = false;
    bool open = true;
    // Counts the read calls on this handle, failed ones included, for the plans made by
    // failReadOfHandle.
    std::size_t reads = 0;
};

// The line and tag are those of the latest allocation or reallocation, so a leak report points at
// the call that last sized the block.
struct LiveBlock {
    std::uint64_t id = 0;
    std::size_t bytes = 0;
    std::int32_t line = 0;
    std::u16string tag;
};

// n is the 1-based number of the call to shorten, and keep is how many bytes that call may still
// move.
struct ShortTransfer {
    std::size_t n = 0;
    std::int32_t keep = 0;
    std::int32_t handle = -1;  // -1: count over all handles
};

// Kept apart from State so that clear() can reset every field by assigning a fresh Data. A field
// added here is then reset without further code.
struct Data {
    std::map<std::string, std::shared_ptr<FileData>> files;
    std::map<std::int32_t, Handle> handles;
    std::map<std::string, std::int64_t> readLimits, writeLimits;  // by file name
    std::int32_t nextHandle = kFirstHandle;

    std::map<std::uintptr_t, LiveBlock> live;       // by address
    std::map<std::uintptr_t, std::uint64_t> freed;  // address -> id, until reused
    // Starts at 1 because a block number of 0 in an event means that there is no block.
    std::uint64_t nextBlockId = 1;
    std::size_t liveBytes = 0;
    std::size_t peakLiveBytes = 0;
    std::size_t largestRequest = 0;
    // Larger requests get null, as if memory had run out. The default is 1 GiB, so a wildly wrong
    // size does not reach the real malloc.
    std::size_t allocLimit = std::size_t{1} << 30;

    std::vector<Event> events;
    bool recording = true;
    Event scratch;  // where calls go when recording is off
    // Calls are counted even while recording is off, since the planned failures depend on these
    // numbers.
    std::array<std::size_t, kKindCount> counts{};
    std::vector<Release> releases;
    std::vector<std::string> errors;

    std::vector<std::size_t> failAllocs, failReallocs, failOpens;
    std::vector<ShortTransfer> failReads, failWrites;
    std::vector<std::pair<std::size_t, std::int32_t>> failSeeks;
    std::array<std::size_t, kKindCount> failAfter{};
    // A separate flag is needed because 0 is a meaningful threshold: it makes the very first call
    // fail.
    std::array<bool, kKindCount> failAfterSet{};

    bool scoped = false;
};

// Data, plus ownership of the live blocks' memory.
struct State : Data {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { freeAll(); }
    // The blocks must be released before the assignment, because the ledger about to be replaced
    // holds the only record of their addresses. The assignment also sets scoped back to false.
    void clear() {
        freeAll();
        static_cast<Data&>(*this) = Data{};
    }
    void freeAll() {
        for (auto& [address, block] : live) {
            std::free(reinterpret_cast<void*>(address));
        }
        live.clear();
    }
};

// Each thread has its own state. Kernel calls made on another thread are entered there and do not
// show up in the scope of this one.
thread_local State state;

std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }

// Counts the call and returns its 1-based number among calls of its kind.
std::size_t countCall(Kind kind) { return ++state.counts[index(kind)]; }

// Entries are not removed when they match. The call number only grows until the state is cleared,
// so an entry matches one call at most.
bool listed(std::vector<std::size_t>& list, std::size_t n) {
    return std::find(list.begin(), list.end(), n) != list.end();
}

// With a threshold of 2, calls 1 and 2 go through and every call from the third on fails.
bool failingAfter(Kind kind, std::size_t n) {
    return state.failAfterSet[index(kind)] && n > state.failAfter[index(kind)];
}

void error(std::string text) { state.errors.push_back(std::move(text)); }

// The reference stays valid until the next event is recorded, as the vector may then move its
// elements. A body must therefore record once and fill in that event before anything else records.
Event& record(Kind kind) {
    if (!state.recording) {
        // Reset on each call, so that fields from the previous call do not show through. Callers
        // read values back from the event, such as the copied tag, so even an unrecorded call
        // needs a real one.
        state.scratch = Event{};
        state.scratch.kind = kind;
        return state.scratch;
    }
    Event event;
    event.kind = kind;
    event.sequence = state.events.size() + 1;
    state.events.push_back(std::move(event));
    return state.events.back();
}

std::u16string copyTag(const char16_t* tag, const char* where) {
    if (tag == nullptr) {
        error(std::string(where) + ": null tag");
        return {};
    }
    std::u16string text;
    for (std::size_t i = 0; tag[i] != 0; ++i) {
        // A tag of exactly 256 characters passes, because its terminator ends the loop first. With
        // a longer one the first 256 characters are kept and an error is noted.
        if (i == kTagLimit) {
            error(std::string(where) + ": tag longer than 256 characters");
            break;
        }
        text.push_back(tag[i]);
    }
    return text;
}

// A fresh block of exactly bytes bytes filled with the pattern, or null.
void* freshBlock(std::size_t bytes) {
    // malloc(0) gives a block of no usable bytes, so under AddressSanitizer
    // any access to a zero-sized block is caught; fall back where it is null.
    void* pointer = std::malloc(bytes);
    if (pointer == nullptr && bytes == 0) {
        pointer = std::malloc(1);
    }
    if (pointer != nullptr && bytes != 0) {
        std::memset(pointer, kFreshPattern, bytes);
    }
    return pointer;
}

// Called before planned failures and the limit are looked at, so largestRequest also covers
// requests that were refused.
void noteRequest(std::size_t bytes) { state.largestRequest = std::max(state.largestRequest, bytes); }

std::uintptr_t addressOf(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

void addLive(void* pointer, LiveBlock block) {
    std::uintptr_t address = addressOf(pointer);
    // malloc may hand out an address that was freed earlier. Taking it off the freed list keeps an
    // address from being listed as live and freed at once.
    state.freed.erase(address);
    state.liveBytes += block.bytes;
    state.peakLiveBytes = std::max(state.peakLiveBytes, state.liveBytes);
    state.live.emplace(address, std::move(block));
}

// Returns null after noting the error, so callers just return -1. The pointer goes into a map,
// whose elements stay in place when others are added.
Handle* findHandle(std::int32_t handle, const char* where) {
    auto found = state.handles.find(handle);
    if (found == state.handles.end()) {
        error(std::string(where) + ": unknown handle " + std::to_string(handle));
        return nullptr;
    }
    if (!found->second.open) {
        error(std::string(where) + ": closed handle " + std::to_string(handle));
        return nullptr;
    }
    return &found->second;
}

// Runs body; turns any exception (in practice bad_alloc from the ledger)
// into fallback so none crosses the C boundary.
template <typename Result, typename Body>
Result guarded(Result fallback, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

void* doAlloc(std::int32_t count, std::int32_t size, std::int32_t line, const char16_t* tag) {
    std::size_t n = countCall(Kind::Alloc);
    Event& event = record(Kind::Alloc);
    event.count = count;
    event.size = size;
    event.line = line;
    event.tag = copyTag(tag, "kernelAlloc");
    // Negative arguments are noted as misuse and leave before the size is computed, since the
    // casts below would turn them into huge numbers.
    if (count < 0 || size < 0) {
        error("kernelAlloc: negative count or size (line " + std::to_string(line) + ")");
        return nullptr;
    }
    // Multiplying as size_t avoids 32-bit overflow: 65536 * 65536 is 4294967296 where size_t has
    // 64 bits, which then exceeds the default limit instead of wrapping to 0.
    std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(size);
    noteRequest(bytes);
    if (listed(state.failAllocs, n) || failingAfter(Kind::Alloc, n)) {
        // The mark tells a planned failure from the two other null returns below, the limit and a
        // real lack of memory, which leave the event unmarked.
        event.injected = true;
        return nullptr;
    }
    if (bytes > state.allocLimit) {
        return nullptr;
    }
    void* pointer = freshBlock(bytes);
    if (pointer == nullptr) {
        return nullptr;
    }
    LiveBlock block{state.nextBlockId++, bytes, line, event.tag};
    event.block = block.id;
    event.result = static_cast<std::int64_t>(block.id);
    try {
        addLive(pointer, std::move(block));
    } catch (...) {
        // Without this the memory would belong to nobody, since it did not get into the ledger.
        // The rethrown exception ends in guarded, and the caller sees null.
        std::free(pointer);
        throw;
    }
    return pointer;
}

// Always moves the data to a new block and frees the old one, even when shrinking, so that code
// holding on to the old pointer is exposed. A null old block makes it a plain allocation. The
// block keeps its number across the move. All refusals come before the old block is touched, so
// the caller still owns it after a null return.
void* doRealloc(void* old, std::int32_t newSize, std::int32_t line, const char16_t* tag) {
    std::size_t n = countCall(Kind::Realloc);
    Event& event = record(Kind::Realloc);
    event.count = newSize;
    event.line = line;
    event.tag = copyTag(tag, "kernelRealloc");
    auto found = state.live.end();
    if (old != nullptr) {
        found = state.live.find(addressOf(old));
        // The pointer must be the exact start of a live block. The freed list is used to tell a
        // stale pointer from one that was never handed out.
        if (found == state.live.end()) {
            error(state.freed.count(addressOf(old)) != 0 ? "kernelRealloc: freed block"
                                                         : "kernelRealloc: unknown block");
            return nullptr;
        }
        event.block = found->second.id;
    }
    if (newSize < 0) {
        error("kernelRealloc: negative size (line " + std::to_string(line) + ")");
        return nullptr;
    }
    // A new size of 0 gives a live block of no bytes, which still has to be freed.
    std::size_t bytes = static_cast<std::size_t>(newSize);
    noteRequest(bytes);
    if (listed(state.failReallocs, n) || failingAfter(Kind::Realloc, n)) {
        event.injected = true;
        return nullptr;
    }
    if (bytes > state.allocLimit) {
        return nullptr;
    }
    // Made while the old block still exists, so the two addresses differ.
    void* pointer = freshBlock(bytes);
    if (pointer == nullptr) {
        return nullptr;
    }
    LiveBlock block;
    if (old != nullptr) {
        block = found->second;
        // block.bytes is still the old size here, so the copy has to come before it is updated.
        // When a block grows from 4 to 8 bytes, bytes 4 to 7 keep the fill pattern.
        std::memcpy(pointer, old, std::min(bytes, block.bytes));
        // The old size is taken off before addLive adds the new one, so the peak does not count
        // both. A lone block growing from 100 to 150 bytes gives a peak of 150, not 250.
        state.liveBytes -= block.bytes;
        block.bytes = bytes;
        block.line = line;
        block.tag = event.tag;
    } else {
        block = LiveBlock{state.nextBlockId++, bytes, line, event.tag};
    }
    event.result = static_cast<std::int64_t>(block.id);
    event.block = block.id;
    try {
        if (old != nullptr) {
            std::uint64_t id = block.id;
            std::uintptr_t address = addressOf(old);
            state.live.erase(found);
            // Remembered under its number, so that a later free or reallocation of the old pointer
            // is reported as such.
            state.freed[address] = id;
            std::free(old);
        }
        addLive(pointer, std::move(block));
    } catch (...) {
        std::free(pointer);
        throw;
    }
    return pointer;
}

std::int32_t doFree(void* pointer, std::int32_t line, const char16_t* tag) {
    countCall(Kind::Free);
    Event& event = record(Kind::Free);
    event.line = line;
    event.tag = copyTag(tag, "kernelFree");
    // Freeing null is accepted and leaves no release behind, though the call is still counted and
    // recorded.
    if (pointer == nullptr) {
        return 0;
    }
    std::uintptr_t address = addressOf(pointer);
    auto found = state.live.find(address);
    if (found == state.live.end()) {
        // Reached when the address is not live. If it was freed before, the message can name the
        // block; otherwise the pointer did not come from this heap.
        auto was = state.freed.find(address);
        if (was != state.freed.end()) {
            event.block = was->second;
            error("kernelFree: double free of block #" + std::to_string(was->second) + " (line " +
                  std::to_string(line) + ")");
        } else {
            error("kernelFree: unknown pointer (line " + std::to_string(line) + ")");
        }
        event.result = -1;
        return -1;
    }
    // Copied, because erasing the ledger entry below destroys the original while its size and
    // number are still needed.
    LiveBlock block = found->second;
    event.block = block.id;
    // Pairs the place of allocation with the place of release, which lets tests check the order of
    // the clean-up and what was freed.
    Release release;
    release.block = block.id;
    release.bytes = block.bytes;
    release.allocLine = block.line;
    release.allocTag = block.tag;
    release.freeLine = line;
    release.freeTag = event.tag;
    state.releases.push_back(std::move(release));
    state.live.erase(found);
    state.liveBytes -= block.bytes;
    state.freed[address] = block.id;
    std::free(pointer);
    return 0;
}

std::int32_t doOpen(const char* fileName, std::int32_t flags, std::int32_t mode) {
    std::size_t n = countCall(Kind::Open);
    Event& event = record(Kind::Open);
    event.flags = flags;
    event.mode = mode;
    // Set to failure at the start, so that each early return below leaves the right result in the
    // event.
    event.result = -1;
    if (fileName == nullptr) {
        error("kernelOpen: null file name");
        return -1;
    }
    event.fileName = fileName;
    if (listed(state.failOpens, n) || failingAfter(Kind::Open, n)) {
        event.injected = true;
        return -1;
    }
    // Two exact pairs of flags and mode are accepted. Any other combination returns -1 without an
    // error text, so it is seen in the event but not in problems().
    bool reading = flags == kOpenFlagsRead && mode == kOpenModeRead;
    bool creating = flags == kOpenFlagsCreate && mode == kOpenModeCreate;
    if (!reading && !creating) {
        return -1;
    }
    auto found = state.files.find(event.fileName);
    std::shared_ptr<FileData> file;
    if (reading) {
        if (found == state.files.end()) {
            return -1;
        }
        file = found->second;
    } else if (found == state.files.end()) {
        file = std::make_shared<FileData>();
        state.files.emplace(event.fileName, file);
    } else {
        file = found->second;
        // Empties the shared bytes in place, so other handles open on the same file see it become
        // empty as well.
        file->bytes.clear();
    }
    // Numbers are not used again after a close, so a stale handle cannot silently refer to a newer
    // file.
    std::int32_t handle = state.nextHandle++;
    Handle entry;
    entry.name = event.fileName;
    entry.file = std::move(file);
    entry.writable = creating;
    state.handles.emplace(handle, std::move(entry));
    event.handle = handle;
    event.result = handle;
    return handle;
}

std::int32_t doClose(std::int32_t handle) {
    countCall(Kind::Close);
    Event& event = record(Kind::Close);
    event.handle = handle;
    event.result = -1;
    Handle* entry = findHandle(handle, "kernelClose");
    if (entry == nullptr) {
        return -1;
    }
    event.fileName = entry->name;
    // An attempt to close the host's handle is noted and refused, and the handle stays open and
    // usable.
    if (entry->hostOwned) {
        error("kernelClose: the filter closed the host's handle " + std::to_string(handle));
        return -1;
    }
    entry->open = false;
    // Closes go into the same list as frees, which keeps the order between the two kinds.
    Release release;
    release.isClose = true;
    release.handle = handle;
    release.fileName = entry->name;
    state.releases.push_back(std::move(release));
    event.result = 0;
    return 0;
}

// How many of count bytes a transfer at position may move under the limit
// set for the file, if any.
std::int64_t underLimit(const std::map<std::string, std::int64_t>& limits, const std::string& name,
                        std::int64_t position, std::int64_t count) {
    auto found = limits.find(name);
    if (found == limits.end()) {
        return count;
    }
    // The limit is an offset in the file, not a total. With a limit of 100, a transfer of 20 bytes
    // at position 90 may move 10, and one at position 120 moves none.
    return std::clamp<std::int64_t>(found->second - position, 0, count);
}

// Returns the number of bytes a planned short transfer may move, or -1 if no plan applies. The
// first matching plan wins.
std::int64_t injectedKeep(std::vector<ShortTransfer>& list, std::size_t n, std::size_t nOfHandle,
                          std::int32_t handle, std::int64_t count) {
    for (const ShortTransfer& plan : list) {
        // A plan without a handle counts calls over all handles; one with a handle is compared
        // with the number of calls on that handle.
        bool hit = plan.handle < 0 ? plan.n == n : (plan.handle == handle && plan.n == nOfHandle);
        if (hit) {
            if (count == 0) {
                return 0;
            }
            // Held below count so that the transfer really is short: a plan to keep 50 bytes of a
            // 10-byte request moves 9.
            return std::clamp<std::int64_t>(plan.keep, 0, count - 1);
        }
    }
    return -1;
}

std::int32_t doRead(std::int32_t handle, void* buffer, std::int32_t count) {
    std::size_t n = countCall(Kind::Read);
    Event& event = record(Kind::Read);
    event.handle = handle;
    event.count = count;
    event.result = -1;
    Handle* entry = findHandle(handle, "kernelRead");
    if (entry == nullptr) {
        return -1;
    }
    event.fileName = entry->name;
    event.position = entry->position;
    // Raised before the checks below, so a refused read also uses up a number.
    std::size_t nOfHandle = ++entry->reads;
    if (entry->writable) {
        error("kernelRead: handle " + std::to_string(handle) + " was opened to write");
        return -1;
    }
    if (count < 0) {
        error("kernelRead: negative count");
        return -1;
    }
    const std::vector<std::uint8_t>& bytes = entry->file->bytes;
    std::int64_t size = static_cast<std::int64_t>(bytes.size());
    // Seeking may put the position past the end of the file; the difference is then negative and
    // the clamp makes it 0, which reads as end of file.
    std::int64_t available = std::clamp<std::int64_t>(size - entry->position, 0, count);
    std::int64_t moved = available;
    std::int64_t keep = injectedKeep(state.failReads, n, nOfHandle, handle, count);
    // A plan for this particular call comes first. Failing after a threshold means moving 0 bytes,
    // not returning -1.
    if (keep < 0 && failingAfter(Kind::Read, n)) {
        keep = 0;
    }
    if (keep >= 0) {
        event.injected = true;
        // The smallest bound decides: with 10 bytes asked for, 4 left in the file and a plan to
        // keep 6, the read moves 4.
        moved = std::min(moved, keep);
    }
    moved = std::min(moved, underLimit(state.readLimits, entry->name, entry->position, count));
    if (moved > 0) {
        std::memcpy(buffer, bytes.data() + entry->position, static_cast<std::size_t>(moved));
    }
    entry->position += moved;
    event.result = moved;
    return static_cast<std::int32_t>(moved);
}

std::int32_t doWrite(std::int32_t handle, const void* buffer, std::int32_t count) {
    std::size_t n = countCall(Kind::Write);
    Event& event = record(Kind::Write);
    event.handle = handle;
    event.count = count;
    event.result = -1;
    Handle* entry = findHandle(handle, "kernelWrite");
    if (entry == nullptr) {
        return -1;
    }
    event.fileName = entry->name;
    event.position = entry->position;
    if (!entry->writable) {
        error("kernelWrite: handle " + std::to_string(handle) + " was opened to read");
        return -1;
    }
    if (count < 0) {
        error("kernelWrite: negative count");
        return -1;
    }
    std::int64_t moved = count;
    // Plans for writes carry no handle, so the arguments for one are fillers that match nothing.
    std::int64_t keep = injectedKeep(state.failWrites, n, 0, -1, count);
    if (keep < 0 && failingAfter(Kind::Write, n)) {
        keep = 0;
    }
    if (keep >= 0) {
        event.injected = true;
        moved = keep;
    }
    moved = std::min(moved, underLimit(state.writeLimits, entry->name, entry->position, count));
    // Keeps the position within 32 bits, because kernelSeek has to be able to return it as an
    // int32.
    moved = std::min<std::int64_t>(moved, std::numeric_limits<std::int32_t>::max() - entry->position);
    if (moved > 0) {
        std::vector<std::uint8_t>& bytes = entry->file->bytes;
        auto end = static_cast<std::size_t>(entry->position + moved);
        if (bytes.size() < end) {
            // A write past the end fills the gap with zeros: with 10 bytes in the file, 5 bytes
            // written at position 20 make 25, and bytes 10 to 19 are 0. A write inside the file
            // leaves the length alone.
            bytes.resize(end, 0);
        }
        std::memcpy(bytes.data() + entry->position, buffer, static_cast<std::size_t>(moved));
        entry->position += moved;
    }
    event.result = moved;
    return static_cast<std::int32_t>(moved);
}

std::int32_t doSeek(std::int32_t handle, std::int64_t offset, std::int32_t origin) {
    std::size_t n = countCall(Kind::Seek);
    Event& event = record(Kind::Seek);
    event.handle = handle;
    event.offset = offset;
    event.origin = origin;
    event.result = -1;
    Handle* entry = findHandle(handle, "kernelSeek");
    if (entry == nullptr) {
        return -1;
    }
    event.fileName = entry->name;
    event.position = entry->position;
    // The planned value is returned as it is, and the position does not move. The plan can thus
    // imitate a seek that ends in the wrong place as well as one that fails.
    for (const auto& [which, value] : state.failSeeks) {
        if (which == n) {
            event.injected = true;
            event.result = value;
            return value;
        }
    }
    if (failingAfter(Kind::Seek, n)) {
        event.injected = true;
        return -1;
    }
    std::int64_t base = 0;
    switch (origin) {
        case kSeekStart: base = 0; break;
        case kSeekCurrent: base = entry->position; break;
        case kSeekEnd: base = static_cast<std::int64_t>(entry->file->bytes.size()); break;
        default:
            error("kernelSeek: origin " + std::to_string(origin));
            // An unknown origin is noted as misuse and moves nothing; the caller gets the current
            // position, not -1.
            event.result = entry->position;
            return static_cast<std::int32_t>(entry->position);
    }
    // base is at most INT32_MAX, so the sum cannot overflow unless offset is
    // near the int64 ends.
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // The offset is checked before the addition, so the sum cannot overflow 64 bits.
    if (offset <= kMax && offset >= -kMax) {
        std::int64_t target = base + offset;
        // A target outside 0 to INT32_MAX leaves the position as it was and returns it: from
        // position 5, a relative seek by -10 returns 5. The caller has to compare the result with
        // the place it wanted. Targets past the end of the file are allowed.
        if (target >= 0 && target <= kMax) {
            entry->position = target;
        }
    }
    event.result = entry->position;
    return static_cast<std::int32_t>(entry->position);
}

// Shared by compare, copy and fill, which take no handle and just need the count checked before it
// is cast to an unsigned size.
std::int32_t checkCount(const char* where, std::int32_t count) {
    if (count < 0) {
        error(std::string(where) + ": negative count");
        return -1;
    }
    return 0;
}

}  // namespace

std::string_view kindName(Kind kind) {
    // The names are looked up by the number of the kind, so they must stand in the order of the
    // enumerators.
    static constexpr std::array<std::string_view, kKindCount> names = {
        "alloc", "realloc", "free",    "open", "close", "read",
        "write", "seek",    "compare", "copy", "fill",  "prepare"};
    return names[index(kind)];
}

std::string toUtf8(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        // Meant for readable messages: a code unit outside ASCII becomes a question mark, and a
        // surrogate pair becomes two.
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Block& block) {
    return out << "block #" << block.id << " (" << block.bytes << " bytes, line " << block.line << ", "
               << toUtf8(block.tag) << ")";
}

std::ostream& operator<<(std::ostream& out, const Release& release) {
    if (release.isClose) {
        return out << "close " << release.handle << " (" << release.fileName << ")";
    }
    return out << "free #" << release.block << " (" << release.bytes << " bytes from line "
               << release.allocLine << " " << toUtf8(release.allocTag) << ", freed at line "
               << release.freeLine << ")";
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
    out << event.sequence << ' ' << kindName(event.kind);
    // Handle, block, line and file name are printed only when they are set, as most kinds of call
    // use just some of them.
    if (event.handle >= 0) out << " h=" << event.handle;
    if (event.block != 0) out << " #" << event.block;
    switch (event.kind) {
        case Kind::Alloc: out << " count=" << event.count << " size=" << event.size; break;
        case Kind::Open: out << " flags=" << event.flags << " mode=" << event.mode; break;
        case Kind::Seek: out << " offset=" << event.offset << " origin=" << event.origin; break;
        case Kind::Read:
        case Kind::Write: out << " at=" << event.position << " count=" << event.count; break;
        case Kind::Prepare:
            out << " orientation=" << event.bitmap.orientation << " colorOrder=" << event.bitmap.colorOrder;
            break;
        default: out << " count=" << event.count; break;
    }
    out << " result=" << event.result;
    if (event.line != 0) out << " line=" << event.line << ' ' << toUtf8(event.tag);
    if (!event.fileName.empty()) out << ' ' << event.fileName;
    if (event.injected) out << " [injected]";
    return out;
}

KernelScope::KernelScope() {
    if (state.scoped) {
        // Two scopes on one thread would reset each other's state.
        std::abort();
    }
    // The order matters, because clear() also resets scoped.
    state.clear();
    state.scoped = true;
}

// Frees the blocks that were leaked and lets the next scope begin on this thread. Leaks have to be
// read through problems() or liveBlocks() before this point.
KernelScope::~KernelScope() { state.clear(); }

void KernelScope::addFile(const std::string& name, std::vector<std::uint8_t> bytes) {
    auto file = std::make_shared<FileData>();
    file->bytes = std::move(bytes);
    // Adding a name again puts new bytes behind it. Handles already open on that name keep the old
    // ones, unlike a create through kernelOpen, which empties the shared bytes.
    state.files[name] = std::move(file);
}

void KernelScope::addFile(const std::string& name, std::string_view bytes) {
    addFile(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

bool KernelScope::hasFile(const std::string& name) const { return state.files.count(name) != 0; }

std::vector<std::uint8_t> KernelScope::file(const std::string& name) const {
    auto found = state.files.find(name);
    // A missing file and an empty one both give an empty vector; hasFile tells them apart.
    return found == state.files.end() ? std::vector<std::uint8_t>{} : found->second->bytes;
}

// Handles that are open on the file keep working, since they share ownership of its bytes.
void KernelScope::removeFile(const std::string& name) { state.files.erase(name); }

// Opens to read without counting or recording a call, so it does not shift the numbers that
// failOpen refers to. Returns -1 for an unknown name.
std::int32_t KernelScope::openForHost(const std::string& name) {
    auto found = state.files.find(name);
    if (found == state.files.end()) {
        return -1;
    }
    std::int32_t handle = state.nextHandle++;
    Handle entry;
    entry.name = name;
    entry.file = found->second;
    entry.hostOwned = true;
    state.handles.emplace(handle, std::move(entry));
    return handle;
}

// Like openForHost it leaves no event and no release, so the lists show just what the filter did.
void KernelScope::closeForHost(std::int32_t handle) {
    auto found = state.handles.find(handle);
    if (found != state.handles.end()) {
        found->second.open = false;
    }
}

bool KernelScope::isOpen(std::int32_t handle) const {
    auto found = state.handles.find(handle);
    return found != state.handles.end() && found->second.open;
}

std::int64_t KernelScope::position(std::int32_t handle) const {
    auto found = state.handles.find(handle);
    // The answer is -1 for an unknown or closed handle, which no real position can be.
    return found != state.handles.end() && found->second.open ? found->second.position : -1;
}

const std::vector<Event>& KernelScope::events() const { return state.events; }

std::vector<Event> KernelScope::events(Kind kind) const {
    std::vector<Event> out;
    std::copy_if(state.events.begin(), state.events.end(), std::back_inserter(out),
                 [kind](const Event& e) { return e.kind == kind; });
    return out;
}

// Includes calls that failed and calls made while recording was off, so it can be larger than
// events(kind).size().
std::size_t KernelScope::count(Kind kind) const { return state.counts[index(kind)]; }

std::vector<Block> KernelScope::liveBlocks() const {
    std::vector<Block> out;
    for (const auto& [address, block] : state.live) {
        out.push_back(
            Block{block.id, block.bytes, reinterpret_cast<const void*>(address), block.line, block.tag});
    }
    // The ledger is ordered by address, which may change from run to run. Sorting by number gives
    // the order in which the blocks were first allocated.
    std::sort(out.begin(), out.end(), [](const Block& a, const Block& b) { return a.id < b.id; });
    return out;
}

std::size_t KernelScope::liveBytes() const { return state.liveBytes; }
std::size_t KernelScope::peakLiveBytes() const { return state.peakLiveBytes; }
std::size_t KernelScope::largestRequest() const { return state.largestRequest; }

std::vector<std::int32_t> KernelScope::openHandles() const {
    std::vector<std::int32_t> out;
    for (const auto& [handle, entry] : state.handles) {
        // The host closes its own handles, so they are not held against the filter.
        if (entry.open && !entry.hostOwned) {
            out.push_back(handle);
        }
    }
    return out;
}

const std::vector<Release>& KernelScope::releases() const { return state.releases; }

const std::vector<std::string>& KernelScope::errors() const { return state.errors; }

// Gathers misuse, leaked blocks and handles left open; an empty result means that none of these
// was found. Call it after the code under test has finished its clean-up, as blocks still in use
// count as leaks.
std::vector<std::string> KernelScope::problems() const {
    std::vector<std::string> out = state.errors;
    for (const Block& block : liveBlocks()) {
        std::ostringstream text;
        text << "leaked " << block;
        out.push_back(text.str());
    }
    for (std::int32_t handle : openHandles()) {
        out.push_back("handle " + std::to_string(handle) + " (" + state.handles.at(handle).name +
                      ") left open");
    }
    return out;
}

// For this and the plans below, n is the number of the call counted from the start of the scope,
// not from the moment the plan is made. With recorded calls already behind it, a plan for an
// earlier number has no effect.
void KernelScope::failAlloc(std::size_t n) { state.failAllocs.push_back(n); }
void KernelScope::failRealloc(std::size_t n) { state.failReallocs.push_back(n); }
void KernelScope::failOpen(std::size_t n) { state.failOpens.push_back(n); }
void KernelScope::failRead(std::size_t n, std::int32_t keep) { state.failReads.push_back({n, keep, -1}); }
void KernelScope::failWrite(std::size_t n, std::int32_t keep) { state.failWrites.push_back({n, keep, -1}); }
void KernelScope::failReadOfHandle(std::int32_t handle, std::size_t n, std::int32_t keep) {
    state.failReads.push_back({n, keep, handle});
}

void KernelScope::limitReads(const std::string& name, std::int64_t k) { state.readLimits[name] = k; }
void KernelScope::limitWrites(const std::string& name, std::int64_t k) { state.writeLimits[name] = k; }
void KernelScope::recordEvents(bool on) { state.recording = on; }

// Leaves out line numbers, block numbers and handles, so that an expected list does not change
// when those do. An entry reads like "free 80 tag" or "close name".
std::vector<std::string> KernelScope::releaseSummary() const {
    std::vector<std::string> out;
    for (const Release& release : state.releases) {
        out.push_back(release.isClose
                          ? "close " + release.fileName
                          : "free " + std::to_string(release.bytes) + " " + toUtf8(release.allocTag));
    }
    return out;
}

void KernelScope::failSeek(std::size_t n, std::int32_t value) { state.failSeeks.emplace_back(n, value); }

// Has an effect on alloc, realloc, open, read, write and seek, whose bodies ask failingAfter. A
// second call for the same kind replaces the first threshold.
void KernelScope::failAfter(Kind kind, std::size_t n) {
    state.failAfter[index(kind)] = n;
    state.failAfterSet[index(kind)] = true;
}

void KernelScope::setAllocLimit(std::size_t bytes) { state.allocLimit = bytes; }

}  // namespace fake

using fake::guarded;
using fake::Kind;

extern "C" {

void* kernelAlloc(int32_t count, int32_t size, int32_t line, const char16_t* tag) {
    return guarded<void*>(nullptr, [&] { return fake::doAlloc(count, size, line, tag); });
}

void* kernelRealloc(void* block, int32_t newSize, int32_t line, const char16_t* tag) {
    return guarded<void*>(nullptr, [&] { return fake::doRealloc(block, newSize, line, tag); });
}

int32_t kernelFree(void* block, int32_t line, const char16_t* tag) {
    return guarded<int32_t>(-1, [&] { return fake::doFree(block, line, tag); });
}

int32_t kernelCompare(const void* a, const void* b, int32_t count) {
    // The fallback of -1 is also an ordinary answer when a sorts before b, so a misuse has to be
    // looked for in errors().
    return guarded<int32_t>(-1, [&] {
        fake::countCall(Kind::Compare);
        fake::Event& event = fake::record(Kind::Compare);
        event.count = count;
        if (fake::checkCount("kernelCompare", count) != 0) {
            event.result = -1;
            return -1;
        }
        // A count of 0 compares equal without calling memcmp, so null pointers are accepted in
        // that case.
        int32_t result = count == 0 ? 0 : std::memcmp(a, b, static_cast<std::size_t>(count));
        event.result = result;
        return result;
    });
}

int32_t kernelCopy(void* destination, const void* source, int32_t count) {
    return guarded<int32_t>(-1, [&] {
        fake::countCall(Kind::Copy);
        fake::Event& event = fake::record(Kind::Copy);
        event.count = count;
        if (fake::checkCount("kernelCopy", count) != 0) {
            event.result = -1;
            return -1;
        }
        if (count != 0) {
            // memmove allows source and destination to overlap, so a caller that depends on
            // overlap works here.
            std::memmove(destination, source, static_cast<std::size_t>(count));
        }
        return 0;
    });
}

int32_t kernelFill(void* destination, int32_t value, int32_t count) {
    return guarded<int32_t>(-1, [&] {
        fake::countCall(Kind::Fill);
        fake::Event& event = fake::record(Kind::Fill);
        event.count = count;
        // The event has no field for the fill value, so it is kept in size. memset uses its low
        // byte: a value of 256 fills with 0.
        event.size = value;
        if (fake::checkCount("kernelFill", count) != 0) {
            event.result = -1;
            return -1;
        }
        if (count != 0) {
            std::memset(destination, value, static_cast<std::size_t>(count));
        }
        return 0;
    });
}

int32_t kernelOpen(const char* fileName, int32_t flags, int32_t mode) {
    return guarded<int32_t>(-1, [&] { return fake::doOpen(fileName, flags, mode); });
}

int32_t kernelClose(int32_t handle) {
    return guarded<int32_t>(-1, [&] { return fake::doClose(handle); });
}

int32_t kernelRead(int32_t handle, void* buffer, int32_t count) {
    return guarded<int32_t>(-1, [&] { return fake::doRead(handle, buffer, count); });
}

int32_t kernelWrite(int32_t handle, const void* buffer, int32_t count) {
    return guarded<int32_t>(-1, [&] { return fake::doWrite(handle, buffer, count); });
}

int32_t kernelSeek(int32_t handle, int64_t offset, int32_t origin) {
    return guarded<int32_t>(-1, [&] { return fake::doSeek(handle, offset, origin); });
}

int32_t kernelPrepare8BitBitmap(BitmapDescriptor* bitmap) {
    return guarded<int32_t>(-1, [&] {
        fake::countCall(Kind::Prepare);
        fake::Event& event = fake::record(Kind::Prepare);
        if (bitmap == nullptr) {
            fake::error("kernelPrepare8BitBitmap: null descriptor");
            event.result = -1;
            return -1;
        }
        // Stores a copy, so the event shows the descriptor as it was at the time of the call even
        // if the filter changes it later.
        event.bitmap = *bitmap;
        return 0;
    });
}

}  // extern "C"
