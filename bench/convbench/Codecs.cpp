// The deflate implementations the PNG encoder could use, on the rows it
// gives them (see Codecs.h).
#include "bench/convbench/Codecs.h"

#include <libdeflate.h>
#include <zlib.h>
#if defined(CONVBENCH_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/Stats.h"
#include "bench/convbench/Encoders.h"

namespace convbench {
namespace {

// Compresses `strips` pieces of `data` on `threads` threads with `fn`
// (which returns a piece's compressed size), and gives the time and total.
Encoded inStrips(const std::vector<uint8_t>& data, size_t strips, unsigned threads,
                 const std::function<size_t(const uint8_t*, size_t, size_t)>& fn) {
    // Each strip has its own slot, written by the one thread that took the strip, so no lock is
    // needed.
    std::vector<size_t> sizes(strips, 0);
    std::atomic<size_t> next{0};
    // Rounded up so that the strips cover all the data, with the last one shorter: 1000 bytes in 3
    // strips make 334, 334 and 332. strips must not be 0.
    const size_t piece = (data.size() + strips - 1) / strips;
    const auto t0 = bench::Clock::now();
    {
        // The jthreads join when the pool leaves this scope, so the clock is read, and sizes
        // summed, only after every strip is done.
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                // The atomic counter hands out each strip index once; a thread that finishes early
                // simply takes the next one.
                for (size_t s = next++; s < strips; s = next++) {
                    const size_t from = s * piece;
                    const size_t n = std::min(piece, data.size() - from);
                    sizes[s] = fn(data.data() + from, n, s);
                }
            });
        }
    }
    const auto t1 = bench::Clock::now();
    size_t total = 0;
    for (size_t v : sizes) total += v;
    return {bench::seconds(t0, t1), int64_t(total)};
}

// Compresses one piece as raw deflate (window bits -15, no zlib header) and returns only its size.
// Any dictionary must be the bytes that precede the piece in the joined stream, or an inflater
// could not resolve matches into it.
size_t zlibPiece(const uint8_t* in, size_t n, int level, int strategy, const uint8_t* dictionary,
                 size_t dictSize) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    // The dictionary has to be set after deflateInit2 and before the first deflate call.
    if (dictSize > 0) deflateSetDictionary(&z, dictionary, uInt(dictSize));
    std::vector<uint8_t> out(deflateBound(&z, uLong(n)) + 16);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    // A full flush ends the piece on a byte boundary without a final block, so another piece could
    // follow it. The single call relies on the output buffer holding everything.
    deflate(&z, Z_FULL_FLUSH);
    const size_t size = out.size() - z.avail_out;
    deflateEnd(&z);
    return size;
}

// Unlike zlibPiece, this yields a complete stream with a final block, since libdeflate has no
// flush; that is why joining such strips needs the walk timed at the end of compareCodecs. Each
// call allocates its own compressor, so threads share none.
size_t libdeflatePiece(const uint8_t* in, size_t n, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, n));
    const size_t size = libdeflate_deflate_compress(c, in, n, out.data(), out.size());
    libdeflate_free_compressor(c);
    return size;
}

#if defined(CONVBENCH_ISAL)
size_t isalPiece(const uint8_t* in, size_t n, int level) {
    static const uint32_t levelBytes[4] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT,
                                           ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
    isal_zstream z;
    // Sets the stream's defaults, so it must run before the fields below are assigned.
    isal_deflate_init(&z);
    // The extra byte keeps the buffer non-empty whatever size the level asks for.
    std::vector<uint8_t> levelBuffer(levelBytes[level] + 1);
    z.level = uint32_t(level);
    z.level_buf = levelBuffer.data();
    z.level_buf_size = uint32_t(levelBuffer.size());
    z.flush = FULL_FLUSH;
    z.end_of_stream = 0;
    // Headroom for data that does not shrink: 800,000 bytes get 800,000 + 100,000 + 1024 =
    // 901,024.
    std::vector<uint8_t> out(n + n / 8 + 1024);
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = uint32_t(n);
    z.next_out = out.data();
    z.avail_out = uint32_t(out.size());
    isal_deflate(&z);
    return out.size() - z.avail_out;
}
#endif

}  // namespace

// Every deflate implementation on the encoder's filtered rows: one thread
// on the whole stream, and strips on every core (zlib strips primed with
// the previous 32 KiB, as a sync-flush join allows).
void compareCodecs(const Picture& p, const char* name, bool quick) {
    // Each row carries a filter byte in front, so a stride of 16,384 takes 16,385 bytes here.
    // Filtering happens once, outside every codec's time.
    std::vector<uint8_t> filtered(size_t(p.png.height) * (p.png.stride + 1));
    fitshost::filterPngRows(p.png, 0, p.png.height, filtered.data());
    const unsigned threads = bench::cores();
    const size_t strips = threads;
    // Must match the cut in inStrips, so that the join walk works on strips of the same size.
    const size_t piece = (filtered.size() + strips - 1) / strips;
    std::printf(
        "\ndeflate on the filtered %s picture (%.1f MB), %u strips on %u threads; one thread on the whole:\n",
        name, double(filtered.size()) / 1e6, unsigned(strips), threads);
    std::printf("  %-16s %10s %9s %10s %9s\n", "codec", "strips MB", "time s", "whole MB", "1 thr s");
    auto row = [&](const std::string& codec, Encoded s, Encoded w) {
        std::printf("  %-16s %10.3f %9.3f", codec.c_str(), double(s.bytes) / 1e6, s.seconds);
        if (w.bytes < 0)
            std::printf(" %10s %9s\n", "-", "-");  // too slow to run whole in this run
        else
            std::printf(" %10.3f %9.3f\n", double(w.bytes) / 1e6, w.seconds);
        std::fflush(stdout);
    };
    // A single strip on a single thread; when run is false the default Encoded is returned, which
    // row prints as dashes for a negative byte count.
    auto whole = [&](const std::function<size_t(const uint8_t*, size_t, size_t)>& fn, bool run) {
        return run ? inStrips(filtered, 1, 1, fn) : Encoded{};
    };
    struct ZlibCase {
        const char* name;
        int level;
        int strategy;
    };
    for (const ZlibCase& z :
         {ZlibCase{"zlib 1", 1, Z_DEFAULT_STRATEGY}, ZlibCase{"zlib 6", 6, Z_DEFAULT_STRATEGY},
          ZlibCase{"zlib 4 filtered", 4, Z_FILTERED}, ZlibCase{"zlib 6 filtered", 6, Z_FILTERED},
          ZlibCase{"zlib 9 filtered", 9, Z_FILTERED}, ZlibCase{"zlib huffman", 6, Z_HUFFMAN_ONLY},
          ZlibCase{"zlib rle", 6, Z_RLE}}) {
        auto fn = [&](const uint8_t* in, size_t n, size_t s) {
            // The first strip has nothing before it. Later ones reach 32,768 bytes back into the
            // previous strip: with pieces of 4,000,000 bytes, strip 1's dictionary starts at
            // offset 3,967,232. Pieces must be at least 32 KiB for this to stay inside the buffer.
            const size_t dict = s == 0 ? 0 : size_t{32768};
            return zlibPiece(in, n, z.level, z.strategy, in - dict, dict);
        };
        // Huffman-only and RLE always run whole; the other zlib cases do so only in a full run and
        // below level 9.
        row(z.name, inStrips(filtered, strips, threads, fn),
            whole(fn, z.strategy == Z_HUFFMAN_ONLY || z.strategy == Z_RLE || (!quick && z.level < 9)));
    }
    for (int level = 1; level <= 12; ++level) {
        auto fn = [&](const uint8_t* in, size_t n, size_t) { return libdeflatePiece(in, n, level); };
        row("libdeflate " + std::to_string(level), inStrips(filtered, strips, threads, fn),
            whole(fn, !quick && level <= 9));
    }
#if defined(CONVBENCH_ISAL)
    for (int level = 0; level <= 3; ++level) {
        auto fn = [&](const uint8_t* in, size_t n, size_t) { return isalPiece(in, n, level); };
        row("ISA-L " + std::to_string(level), inStrips(filtered, strips, threads, fn), whole(fn, !quick));
    }
#else
    std::printf("  (ISA-L not measured: libisal-dev was not installed when the bench was built)\n");
#endif
    // The cost of the join: the inflate walk that finds each strip's last
    // block, on every strip.
    {
        std::vector<std::vector<uint8_t>> streams(strips);
        for (size_t s = 0; s < strips; ++s) {
            const size_t from = s * piece, n = std::min(piece, filtered.size() - from);
            libdeflate_compressor* c = libdeflate_alloc_compressor(6);
            streams[s].resize(libdeflate_deflate_compress_bound(c, n));
            // The argument is evaluated first, with the buffer still at its bound; the outer
            // resize then trims it to the compressed size.
            streams[s].resize(libdeflate_deflate_compress(c, filtered.data() + from, n, streams[s].data(),
                                                          streams[s].size()));
            libdeflate_free_compressor(c);
        }
        std::atomic<size_t> next{0};
        const auto t0 = bench::Clock::now();
        {
            std::vector<std::jthread> pool;
            for (unsigned t = 0; t < threads; ++t) {
                pool.emplace_back([&] {
                    // The walk needs the block positions, not the data, so the output is
                    // overwritten again and again.
                    std::vector<uint8_t> junk(size_t{1} << 16);
                    for (size_t s = next++; s < strips; s = next++) {
                        z_stream z{};
                        inflateInit2(&z, -15);
                        z.next_in = streams[s].data();
                        z.avail_in = uInt(streams[s].size());
                        // Z_BLOCK makes inflate stop at block boundaries, and a full junk buffer
                        // also returns Z_OK, so both cases go round again; an error or the
                        // stream's end leaves the loop.
                        for (int ret = Z_OK; ret == Z_OK;) {
                            z.next_out = junk.data();
                            z.avail_out = uInt(junk.size());
                            ret = inflate(&z, Z_BLOCK);
                            // In data_type 64 marks the last block and 128 a stop at a block's
                            // end, while the low bits count unused bits. 197 = 128 + 64 + 5 thus
                            // means the last block has just ended, with 5 bits left over.
                            if ((z.data_type & 192) == 192) break;
                        }
                        inflateEnd(&z);
                    }
                });
            }
        }
        std::printf("  join walk (zlib inflate, Z_BLOCK) over the libdeflate 6 strips: %.3f s\n",
                    bench::seconds(t0, bench::Clock::now()));
    }
}

}  // namespace convbench
