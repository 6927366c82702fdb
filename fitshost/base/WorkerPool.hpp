// One pool of worker threads for the whole process: the tile decoders, and
// any other work split into independent parts, share the machine's cores
// through it rather than each starting threads of its own.
//
// The caller of parallelFor always works on its own parts too, so a call
// finishes even when no worker is free, when workers could not be started,
// or when parallelFor is called from inside a part (a batch job decoding
// its tiles): nesting never deadlocks, it only finds fewer helpers.
#pragma once

#include <cstddef>
#include <functional>

namespace fitshost {

// The number of cores the process may run on (at least 1).
[[nodiscard]] unsigned coreCount();

// Runs work(index, slot) for every index below `count`, on at most
// `threads` threads at once (0: coreCount()), the caller's among them.
// `slot` (0 .. threads - 1) is the same for all parts a thread runs during
// this call and differs between threads running at once: it indexes
// per-thread scratch. Returns once every part has run. When parts throw,
// the parts not yet started are skipped and the exception of the lowest
// index that threw is rethrown.
void parallelFor(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t index, unsigned slot)>& work);

}  // namespace fitshost
