/*
 * Recognises a compressed file by its first bytes and expands it through one of three loops, which
 * share one shape. Each loop points the library at the rest of the input and at an empty output
 * buffer, makes one call, counts what was consumed, hands the output to the sink and only then
 * looks at the result code. At the end of a stream it either starts on a following stream or
 * returns. The library state sits in small owner structs, so an exception from the sink or from an
 * error helper still releases it.
 */
#include "fitshost/archive/Decompress.hpp"

#include "fitshost/base/Errors.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>
#include <cstring>
#include <vector>

namespace fitshost {
namespace {

// Size of the one output buffer each loop reuses, 262144 bytes. The sink therefore gets at most
// this much per call from a decoder, and the data is valid only until the next pass overwrites it.
constexpr std::size_t kOutputChunk = 256 * 1024;

// The libraries count input in unsigned int; larger inputs are fed in
// pieces of at most this size.
constexpr std::size_t kInputChunk = std::size_t{1} << 30;

constexpr std::array<std::uint8_t, 2> kGzipMagic{0x1f, 0x8b};
// The last byte is a real zero, so this is kept as an array with a length and not as a C string.
constexpr std::array<std::uint8_t, 6> kXzMagic{0xfd, '7', 'z', 'X', 'Z', 0x00};

// The size test must come first, since std::equal reads magic.size() bytes from `bytes`. Empty
// input gives false, which is how the loops below stop after the last stream.
bool startsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// The fourth byte is the block size digit, '1' to '9', so "BZh9" passes and "BZh0" does not.
bool isBzip2(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && bytes[0] == 'B' && bytes[1] == 'Z' && bytes[2] == 'h' && bytes[3] >= '1' &&
           bytes[3] <= '9';
}

// Being noreturn, this and corrupt() end the decoding loops at the point of the call. Both use the
// same exit code and host status, so only the message tells the two cases apart.
[[noreturn]] void truncated(const std::string& name, const char* format) {
    throw ToolError(
        kExitFile,
        name + ": the " + std::string(format) + " data ends before its stream does (the file is truncated)",
        kHostStatusBadInput);
}

[[noreturn]] void corrupt(const std::string& name, const char* format, const std::string& reason) {
    throw ToolError(kExitFile, name + ": the " + std::string(format) + " data is corrupt: " + reason,
                    kHostStatusBadInput);
}

// Owns a zlib inflate stream.
struct Inflater {
    z_stream z{};
    Inflater() {
        // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    // Not run when the constructor throws, so inflateEnd sees only a stream that was initialised.
    ~Inflater() { inflateEnd(&z); }
    // A copy would share zlib's internal state and release it a second time.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

void gunzip(std::span<const std::uint8_t> in, const std::string& name, const ByteSink& sink) {
    Inflater inflater;
    z_stream& z = inflater.z;
    std::vector<std::uint8_t> out(kOutputChunk);
    std::size_t consumed = 0;
    for (;;) {
        // Measured afresh from `consumed` on each pass, so input that zlib left unread is offered
        // again. With 2.5 GiB left the piece is 1 GiB, which fits uInt.
        const std::size_t piece = std::min(in.size() - consumed, kInputChunk);
        z.next_in = const_cast<Bytef*>(in.data() + consumed);
        z.avail_in = static_cast<uInt>(piece);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        // avail_in now holds what was not read: a piece of 1000 bytes with 200 left over advances
        // by 800.
        consumed += piece - z.avail_in;
        // Output is delivered before the result is judged, so the sink may already hold the bytes
        // that precede a corrupt or truncated spot when the exception is thrown.
        if (const std::size_t produced = out.size() - z.avail_out; produced != 0) sink(out.data(), produced);
        if (result == Z_STREAM_END) {
            // Another member may follow; anything else after a member is
            // ignored, as gzip -d does.
            if (!startsWith(in.subspan(consumed), kGzipMagic)) return;
            // Keeps the allocated window and the gzip setting, and expects a new member header.
            // The input pointers are set again at the top of the loop.
            inflateReset(&z);
            continue;
        }
        // zlib may leave msg null, and a null pointer must not become a std::string.
        if (result == Z_DATA_ERROR) corrupt(name, "gzip", z.msg != nullptr ? z.msg : "invalid data");
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        if (result == Z_NEED_DICT) corrupt(name, "gzip", "a stream that needs a preset dictionary");
        // Z_BUF_ERROR or Z_OK without progress: the input has run out.
        if (consumed == in.size() && z.avail_out != 0) truncated(name, "gzip");
    }
}

// Owns a libbz2 decompression stream.
struct Bunzipper {
    bz_stream b{};
    Bunzipper() {
        // The zeros select no diagnostic output and the faster decoder, which uses more memory
        // than the small one.
        if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) throw std::bad_alloc();
    }
    ~Bunzipper() { BZ2_bzDecompressEnd(&b); }
    Bunzipper(const Bunzipper&) = delete;
    Bunzipper& operator=(const Bunzipper&) = delete;
};

void bunzip2(std::span<const std::uint8_t> in, const std::string& name, const ByteSink& sink) {
    auto stream = std::make_unique<Bunzipper>();
    std::vector<std::uint8_t> out(kOutputChunk);
    std::size_t consumed = 0;
    for (;;) {
        // Taken inside the loop because `stream` is replaced between streams; a reference kept
        // from before would dangle.
        bz_stream& b = stream->b;
        const std::size_t piece = std::min(in.size() - consumed, kInputChunk);
        b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data() + consumed));
        b.avail_in = static_cast<unsigned>(piece);
        b.next_out = reinterpret_cast<char*>(out.data());
        b.avail_out = static_cast<unsigned>(out.size());
        const int result = BZ2_bzDecompress(&b);
        consumed += piece - b.avail_in;
        if (const std::size_t produced = out.size() - b.avail_out; produced != 0) sink(out.data(), produced);
        if (result == BZ_STREAM_END) {
            // libbz2 has no reset: a following stream gets a fresh decoder.
            if (!isBzip2(in.subspan(consumed))) return;
            // The new decoder is built before the old one is destroyed, so both exist for a
            // moment.
            stream = std::make_unique<Bunzipper>();
            continue;
        }
        if (result == BZ_DATA_ERROR || result == BZ_DATA_ERROR_MAGIC)
            corrupt(name, "bzip2", "a block fails its check");
        if (result == BZ_MEM_ERROR) throw std::bad_alloc();
        // Past this line the result is BZ_OK. libbz2 also returns that when it has run out of
        // input, so the next test finds truncation from the counts: all input read, yet room left
        // in the output buffer.
        if (result != BZ_OK) corrupt(name, "bzip2", "libbz2 error " + std::to_string(result));
        if (consumed == in.size() && b.avail_out != 0) truncated(name, "bzip2");
    }
}

// Owns a liblzma decoder of one .xz stream.
struct Unxzer {
    lzma_stream x = LZMA_STREAM_INIT;
    // The limit is passed again for each stream, since start() sets the decoder up anew.
    explicit Unxzer(std::uint64_t memoryLimit) { start(memoryLimit); }
    ~Unxzer() { lzma_end(&x); }
    Unxzer(const Unxzer&) = delete;
    Unxzer& operator=(const Unxzer&) = delete;
    // Makes the decoder ready for a new stream.
    void start(std::uint64_t memoryLimit) {
        // Flags of 0 leave out concatenated decoding, so the decoder stops at the end of one
        // stream and unxz() handles padding and later streams itself. Calling this on a used
        // lzma_stream is allowed and needs no lzma_end first.
        if (lzma_stream_decoder(&x, memoryLimit, 0) != LZMA_OK) throw std::bad_alloc();
    }
};

const char* lzmaReason(lzma_ret result) {
    switch (result) {
        case LZMA_FORMAT_ERROR: return "not in the .xz format";
        case LZMA_OPTIONS_ERROR: return "options this decoder does not support";
        case LZMA_DATA_ERROR: return "invalid compressed data";
        case LZMA_BUF_ERROR: return "invalid compressed data";
        default: return "liblzma error";
    }
}

void unxz(std::span<const std::uint8_t> in, const std::string& name, const ByteSink& sink,
          std::uint64_t memoryLimit) {
    Unxzer stream(memoryLimit);
    lzma_stream& x = stream.x;
    std::vector<std::uint8_t> out(kOutputChunk);
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t piece = std::min(in.size() - consumed, kInputChunk);
        x.next_in = in.data() + consumed;
        x.avail_in = piece;
        x.next_out = out.data();
        x.avail_out = out.size();
        // The end of the input is announced, so that the decoder can tell a
        // finished stream from a truncated one.
        const lzma_ret result = lzma_code(&x, consumed + piece == in.size() ? LZMA_FINISH : LZMA_RUN);
        consumed += piece - x.avail_in;
        if (const std::size_t produced = out.size() - x.avail_out; produced != 0) sink(out.data(), produced);
        if (result == LZMA_STREAM_END) {
            // Stream padding (zero bytes) and then another stream may
            // follow; anything else after a stream is ignored, as after a
            // gzip member.
            while (consumed < in.size() && in[consumed] == 0) ++consumed;
            // The first magic byte is 0xfd, so skipping zero bytes cannot eat into a following
            // stream.
            if (!startsWith(in.subspan(consumed), kXzMagic)) return;
            stream.start(memoryLimit);
            continue;
        }
        // No test for exhausted input is needed here, unlike in gunzip(): liblzma itself reports
        // LZMA_BUF_ERROR once repeated calls make no progress.
        if (result == LZMA_OK) continue;
        if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (result == LZMA_MEMLIMIT_ERROR) {
            // Shifting by 20 turns bytes into whole MiB, rounded down: 68157440 bytes read as 65
            // MiB.
            throw ToolError(kExitFile,
                            name + ": the xz data needs " + std::to_string(lzma_memusage(&x) >> 20) +
                                " MiB to decompress, more than the memory budget allows",
                            kHostStatusNoMemory);
        }
        // Without progress and with all input read the data is too short; the same code with input
        // left over is reported as corrupt.
        if (result == LZMA_BUF_ERROR && consumed == in.size()) truncated(name, "xz");
        corrupt(name, "xz", lzmaReason(result));
    }
}

}  // namespace

// `head` needs 2 bytes for gzip, 4 for bzip2 and 6 for xz; a shorter one gives None. The first
// bytes differ, so the order of the tests does not matter.
Compression compressionOf(std::span<const std::uint8_t> head) {
    if (startsWith(head, kGzipMagic)) return Compression::Gzip;
    if (isBzip2(head)) return Compression::Bzip2;
    if (startsWith(head, kXzMagic)) return Compression::Xz;
    return Compression::None;
}

const char* compressionName(Compression compression) {
    switch (compression) {
        case Compression::Gzip: return "gzip";
        case Compression::Bzip2: return "bzip2";
        case Compression::Xz: return "xz";
        case Compression::None: break;
    }
    return "";
}

void decompress(Compression compression, std::span<const std::uint8_t> compressed, const std::string& name,
                const ByteSink& sink, std::uint64_t decoderMemoryLimit) {
    switch (compression) {
        case Compression::Gzip: return gunzip(compressed, name, sink);
        case Compression::Bzip2: return bunzip2(compressed, name, sink);
        case Compression::Xz: return unxz(compressed, name, sink, decoderMemoryLimit);
        case Compression::None: break;
    }
    // Uncompressed data goes to the sink in one call, without a copy, even when it is empty.
    sink(compressed.data(), compressed.size());
}

}  // namespace fitshost
