// Whole-file compression as archives ship FITS files: gzip, bzip2 and xz,
// recognised by their magic bytes and expanded by Debian's zlib, libbz2 and
// liblzma into whatever sink the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace fitshost {

enum class Compression { None, Gzip, Bzip2, Xz };

// The compression whose magic bytes open `head`; None for anything else.
[[nodiscard]] Compression compressionOf(std::span<const std::uint8_t> head);

// "gzip", "bzip2", "xz"; "" for None.
[[nodiscard]] const char* compressionName(Compression compression);

// Receives the expanded bytes in order, in pieces of any size. It may throw
// (a memory budget that is used up): the exception ends the expansion and
// reaches the caller unchanged.
using ByteSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Expands every stream of `compressed` (concatenated streams, as gzip -d
// and bzip2 -d accept them, give one output) into `sink`. Throws ToolError
// (kExitFile) for data that ends before its stream does or that fails its
// checks, naming `name` and the library's reason. Bytes after the last
// complete stream that do not start another are ignored, as gzip -d does
// (for xz, after any zero bytes of stream padding). The xz decoder's own
// memory (its dictionary, declared by the file) is kept to
// `decoderMemoryLimit` bytes.
void decompress(Compression compression, std::span<const std::uint8_t> compressed, const std::string& name,
                const ByteSink& sink, std::uint64_t decoderMemoryLimit);

}  // namespace fitshost
