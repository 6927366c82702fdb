// fitsbench's floors: the least work that does what a case does, with
// plain reads and writes of the same bytes and the same sample loops
// (Samples.h), so that a case's ratio to its floor is what the module adds.
// Each returns false when its work failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/fitsbench/Cases.h"

namespace fitsbench {

// 8-bit: one read per row into a single row buffer.
bool floorRows(const std::string& path, size_t rowBytes, int32_t height);

// 16/32-bit: one large read into one buffer (malloc'ed, or a 2 MiB-aligned
// mapping marked for transparent huge pages), then optionally the byte swap.
enum class PageBuffer { kMalloc, kHuge };
bool floorPage(const std::string& path, int bitpix, size_t samples, bool doSwap, PageBuffer buffer);

// 32-bit: the whole of the module's conversion without the module, in a
// huge-page buffer: the page read, byte-swapped and measured in one pass
// (its minimum and maximum), then every sample mapped onto its grey level,
// with the module's loops. kOneRead reads the page in one call first;
// kRowReads reads a row at a time and swaps it while it is in the cache, as
// the loader does. Which is cheaper depends on the state of the machine
// (one large read against a second pass from memory), so the floor is the
// cheaper of the two in each run.
enum class Reads { kOneRead, kRowReads };
bool floorConvert32(const std::string& path, int32_t width, int32_t height, Reads reads);

enum class WritePattern { kOneWrite, kRowWrites, kRowCopySwapWrites };
bool floorWrite(const SaveSource& source, const std::string& path, WritePattern pattern);

// The block walk's patterns over a file: every block after the primary
// image tested by its first card.
enum class WalkPattern { kReadAndSeek, kPread, kMmap };
bool floorWalk(const std::string& path, int64_t fileBytes, WalkPattern pattern);

}  // namespace fitsbench
