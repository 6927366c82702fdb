// convbench: the fitsfilter program's end-to-end conversions, measured in one
// run on the same files against the peers that do the same jobs (vips,
// ImageMagick, netpbm, each only where installed), and the deflate
// implementations the PNG encoder could use, measured on the data it gives
// them.
//
// Discipline: the files are synthetic sky pictures (a sloping background,
// noise, a field of stars) written into a fresh temporary folder and read
// once (warm page cache). Every conversion runs as a fresh process, as a
// user runs it; outputs go to a memory file system where there is one
// (/dev/shm), so that the disk's write-back does not blur the work. Each
// case runs a warm-up and then its repetitions; the table shows the best
// and the median wall time. The machine may be shared: compare ratios
// within one run, and repeat.
//
// Usage: convbench [--quick] [--reps N] [--only WORD] [--tool PATH] [--module PATH]
//                  [--dir DIR] [--out-dir DIR] [--codecs] [--keep-inputs]

#include "host/filter.h"
#include "host/kernel.h"
#include "tools/PngWriter.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <png.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#if defined(CONVBENCH_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    bool quick = false;
    int reps = 0;
    std::string only;
    std::string tool = CONVBENCH_TOOL_PATH;
    std::string module = CONVBENCH_MODULE_PATH;
    std::string dir;
    std::string outDir;
    bool codecs = false;
    bool keep = false;  // leave the input files in place
};

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(q * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// ---------------------------------------------------------------- pictures

// A sky: background with a slope, Gaussian-like noise (a sum of four
// uniforms), and stars with Gaussian profiles. Samples are 0..full.
struct Sky {
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> v;  // row 0 is the top row of the picture
};

Sky makeSky(uint32_t n, double background, double slope, double noise, double starPeak, double full,
            uint64_t seed) {
    Sky sky;
    sky.width = sky.height = n;
    sky.v.resize(std::size_t{n} * n);
    std::vector<float> field(std::size_t{n} * n, 0.0f);
    // Stars first: about one per 3,000 pixels, brightness falling off as a
    // power law, widths of 1 to 3 pixels.
    uint64_t s = seed;
    auto next = [&s] {
        s = s * 6364136223846793005u + 1442695040888963407u;
        return double(s >> 11) / double(uint64_t{1} << 53);
    };
    const std::size_t stars = std::size_t{n} * n / 3000;
    for (std::size_t k = 0; k < stars; ++k) {
        const double cx = next() * n, cy = next() * n;
        const double peak = starPeak * std::pow(next(), 3.0);
        const double sigma = 1.0 + 2.0 * next();
        const int r = int(std::ceil(4 * sigma));
        for (int dy = -r; dy <= r; ++dy) {
            const int y = int(cy) + dy;
            if (y < 0 || y >= int(n)) continue;
            for (int dx = -r; dx <= r; ++dx) {
                const int x = int(cx) + dx;
                if (x < 0 || x >= int(n)) continue;
                const double ddx = x - cx, ddy = y - cy;
                field[std::size_t(y) * n + std::size_t(x)] +=
                    float(peak * std::exp(-(ddx * ddx + ddy * ddy) / (2 * sigma * sigma)));
            }
        }
    }
    auto rows = [&](uint32_t from, uint32_t to) {
        for (uint32_t y = from; y < to; ++y) {
            uint64_t r = seed ^ (uint64_t{y} * 0x9E3779B97F4A7C15u);
            for (uint32_t x = 0; x < n; ++x) {
                double u = 0;
                for (int i = 0; i < 4; ++i) {
                    r ^= r << 13;
                    r ^= r >> 7;
                    r ^= r << 17;
                    u += double(r >> 40) / double(1 << 24);
                }
                const double gauss = (u - 2.0) * std::sqrt(3.0);  // unit variance
                const double value = background + slope * (double(x) + double(y)) / (2.0 * n) +
                                     noise * gauss + field[std::size_t(y) * n + x];
                sky.v[std::size_t(y) * n + x] = uint16_t(std::clamp(std::lround(value), 0L, long(full)));
            }
        }
    };
    std::vector<std::thread> pool;
    const unsigned t = cores();
    for (unsigned i = 0; i < t; ++i) pool.emplace_back(rows, n * i / t, n * (i + 1) / t);
    for (auto& th : pool) th.join();
    return sky;
}

// ---------------------------------------------------------------- files

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

std::string card(const std::string& key, const std::string& value) {
    std::string c = key;
    c.resize(8, ' ');
    c += "= ";
    std::string v = value;
    if (v.size() < 20) v.insert(0, 20 - v.size(), ' ');
    c += v;
    c.resize(80, ' ');
    return c;
}

// A FITS file of one image whose picture (top row first) is `sky`: the file
// stores the bottom row first. 8- and 16-bit samples are stored as they are
// (16-bit skies stay below 32768, so that no reader sees negative values),
// 32-bit ones as sample * 1000 - 30000000, which the module stretches.
bool writeFits(const std::string& path, const Sky& sky, int bitpix) {
    std::string h = card("SIMPLE", "T") + card("BITPIX", std::to_string(bitpix)) + card("NAXIS", "2") +
                    card("NAXIS1", std::to_string(sky.width)) + card("NAXIS2", std::to_string(sky.height));
    std::string end = "END";
    end.resize(80, ' ');
    h += end;
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, h.data(), h.size());
    const std::size_t bytes = std::size_t(bitpix / 8);
    std::vector<uint8_t> row(bytes * sky.width);
    for (uint32_t r = 0; r < sky.height && ok; ++r) {
        const uint16_t* in = sky.v.data() + std::size_t(sky.height - 1 - r) * sky.width;
        for (uint32_t x = 0; x < sky.width; ++x) {
            uint8_t* p = row.data() + bytes * x;
            if (bitpix == 8) {
                p[0] = uint8_t(in[x]);
            } else if (bitpix == 16) {
                p[0] = uint8_t(in[x] >> 8);
                p[1] = uint8_t(in[x]);
            } else {
                const auto v = uint32_t(int32_t(in[x]) * 1000 - 30000000);
                for (int b = 0; b < 4; ++b) p[b] = uint8_t(v >> (24 - 8 * b));
            }
        }
        ok = writeAll(fd, row.data(), row.size());
    }
    const std::size_t data = row.size() * sky.height;
    const std::vector<uint8_t> fill((2880 - data % 2880) % 2880, 0);
    ok = ok && writeAll(fd, fill.data(), fill.size());
    return close(fd) == 0 && ok;
}

void readOnce(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> buffer(std::size_t{1} << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {}
    close(fd);
}

int64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? -1 : int64_t(n);
}

// ---------------------------------------------------------------- in-process PNG

// The picture as the PNG encoder takes it: 8-bit or native 16-bit samples.
struct Picture {
    fitstool::PngPicture png;
    std::vector<uint8_t> bytes;
};

Picture pictureOf(const Sky& sky, int bits) {
    Picture p;
    const std::size_t count = sky.v.size();
    p.bytes.resize(count * std::size_t(bits / 8));
    if (bits == 8) {
        for (std::size_t i = 0; i < count; ++i) p.bytes[i] = uint8_t(sky.v[i]);
    } else {
        std::memcpy(p.bytes.data(), sky.v.data(), count * 2);
    }
    p.png = {sky.width, sky.height, 1, bits, p.bytes.data(), std::size_t(sky.width) * std::size_t(bits / 8)};
    return p;
}

// libpng with its defaults (adaptive filters, zlib level 6), the writer the
// program had before its own: the size every level of ours is held to.
struct PngErrorState {
    char message[200];
};

void pngFail(png_structp png, png_const_charp message) {
    auto* e = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(e->message, sizeof e->message, "%s", message);
    png_longjmp(png, 1);
}

void pngCount(png_structp png, png_bytep, png_size_t n) {
    *static_cast<std::size_t*>(png_get_io_ptr(png)) += n;
}
void pngFlush(png_structp) {}

bool libpngEncode(const Picture& p, png_bytep* rows, std::size_t& size) {
    PngErrorState errors{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, pngFail, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &size, pngCount, pngFlush);
    png_set_IHDR(png, info, p.png.width, p.png.height, p.png.bits, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (p.png.bits == 16) png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct Encoded {
    double seconds = NAN;
    int64_t bytes = -1;
};

Encoded libpngDefault(const Picture& p) {
    std::vector<png_bytep> rows(p.png.height);
    for (uint32_t y = 0; y < p.png.height; ++y)
        rows[y] = const_cast<png_bytep>(p.png.data + y * p.png.stride);
    std::size_t size = 0;
    const auto t0 = Clock::now();
    const bool ok = libpngEncode(p, rows.data(), size);
    const auto t1 = Clock::now();
    return ok ? Encoded{seconds(t0, t1), int64_t(size)} : Encoded{};
}

Encoded ours(const Picture& p, fitstool::PngLevel level, unsigned threads) {
    std::size_t size = 0;
    fitstool::PngOptions options;
    options.level = level;
    options.threads = threads;
    const auto t0 = Clock::now();
    fitstool::encodePng(p.png, options, [&](const uint8_t*, std::size_t n) { size += n; });
    const auto t1 = Clock::now();
    return {seconds(t0, t1), int64_t(size)};
}

// ---------------------------------------------------------------- codecs

// Compresses `strips` pieces of `data` on `threads` threads with `fn`
// (which returns a piece's compressed size), and gives the time and total.
Encoded inStrips(const std::vector<uint8_t>& data, std::size_t strips, unsigned threads,
                 const std::function<std::size_t(const uint8_t*, std::size_t, std::size_t)>& fn) {
    std::vector<std::size_t> sizes(strips, 0);
    std::atomic<std::size_t> next{0};
    const std::size_t piece = (data.size() + strips - 1) / strips;
    const auto t0 = Clock::now();
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (std::size_t s = next++; s < strips; s = next++) {
                    const std::size_t from = s * piece;
                    const std::size_t n = std::min(piece, data.size() - from);
                    sizes[s] = fn(data.data() + from, n, s);
                }
            });
        }
    }
    const auto t1 = Clock::now();
    std::size_t total = 0;
    for (std::size_t v : sizes) total += v;
    return {seconds(t0, t1), int64_t(total)};
}

std::size_t zlibPiece(const uint8_t* in, std::size_t n, int level, int strategy, const uint8_t* dictionary,
                      std::size_t dictSize) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    if (dictSize > 0) deflateSetDictionary(&z, dictionary, uInt(dictSize));
    std::vector<uint8_t> out(deflateBound(&z, uLong(n)) + 16);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FULL_FLUSH);
    const std::size_t size = out.size() - z.avail_out;
    deflateEnd(&z);
    return size;
}

std::size_t libdeflatePiece(const uint8_t* in, std::size_t n, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, n));
    const std::size_t size = libdeflate_deflate_compress(c, in, n, out.data(), out.size());
    libdeflate_free_compressor(c);
    return size;
}

#if defined(CONVBENCH_ISAL)
std::size_t isalPiece(const uint8_t* in, std::size_t n, int level) {
    static const uint32_t levelBytes[4] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT,
                                           ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
    isal_zstream z;
    isal_deflate_init(&z);
    std::vector<uint8_t> levelBuffer(levelBytes[level] + 1);
    z.level = uint32_t(level);
    z.level_buf = levelBuffer.data();
    z.level_buf_size = uint32_t(levelBuffer.size());
    z.flush = FULL_FLUSH;
    z.end_of_stream = 0;
    std::vector<uint8_t> out(n + n / 8 + 1024);
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = uint32_t(n);
    z.next_out = out.data();
    z.avail_out = uint32_t(out.size());
    isal_deflate(&z);
    return out.size() - z.avail_out;
}
#endif

// Every deflate implementation on the encoder's filtered rows: one thread
// on the whole stream, and strips on every core (zlib strips primed with
// the previous 32 KiB, as a sync-flush join allows).
void compareCodecs(const Picture& p, const char* name, bool quick) {
    std::vector<uint8_t> filtered(std::size_t(p.png.height) * (p.png.stride + 1));
    fitstool::filterPngRows(p.png, 0, p.png.height, filtered.data());
    const unsigned threads = cores();
    const std::size_t strips = threads;
    const std::size_t piece = (filtered.size() + strips - 1) / strips;
    std::printf(
        "\ndeflate on the filtered %s picture (%.1f MB), %u strips on %u threads; one thread on the whole:\n",
        name, double(filtered.size()) / 1e6, unsigned(strips), threads);
    std::printf("  %-16s %10s %9s %10s %9s\n", "codec", "strips MB", "time s", "whole MB", "1 thr s");
    auto row = [&](const std::string& codec, Encoded s, Encoded w) {
        std::printf("  %-16s %10.3f %9.3f %10.3f %9.3f\n", codec.c_str(), double(s.bytes) / 1e6, s.seconds,
                    double(w.bytes) / 1e6, w.seconds);
        std::fflush(stdout);
    };
    auto whole = [&](const std::function<std::size_t(const uint8_t*, std::size_t, std::size_t)>& fn,
                     bool run) { return run ? inStrips(filtered, 1, 1, fn) : Encoded{}; };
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
        auto fn = [&](const uint8_t* in, std::size_t n, std::size_t s) {
            const std::size_t dict = s == 0 ? 0 : std::size_t{32768};
            return zlibPiece(in, n, z.level, z.strategy, in - dict, dict);
        };
        row(z.name, inStrips(filtered, strips, threads, fn),
            whole(fn, z.strategy == Z_HUFFMAN_ONLY || z.strategy == Z_RLE || (!quick && z.level < 9)));
    }
    for (int level = 1; level <= 12; ++level) {
        auto fn = [&](const uint8_t* in, std::size_t n, std::size_t) {
            return libdeflatePiece(in, n, level);
        };
        row("libdeflate " + std::to_string(level), inStrips(filtered, strips, threads, fn),
            whole(fn, !quick && level <= 9));
    }
#if defined(CONVBENCH_ISAL)
    for (int level = 0; level <= 3; ++level) {
        auto fn = [&](const uint8_t* in, std::size_t n, std::size_t) { return isalPiece(in, n, level); };
        row("ISA-L " + std::to_string(level), inStrips(filtered, strips, threads, fn), whole(fn, !quick));
    }
#else
    std::printf("  (ISA-L not measured: libisal-dev was not installed when the bench was built)\n");
#endif
    // The cost of the join: the inflate walk that finds each strip's last
    // block, on every strip.
    {
        std::vector<std::vector<uint8_t>> streams(strips);
        for (std::size_t s = 0; s < strips; ++s) {
            const std::size_t from = s * piece, n = std::min(piece, filtered.size() - from);
            libdeflate_compressor* c = libdeflate_alloc_compressor(6);
            streams[s].resize(libdeflate_deflate_compress_bound(c, n));
            streams[s].resize(libdeflate_deflate_compress(c, filtered.data() + from, n, streams[s].data(),
                                                          streams[s].size()));
            libdeflate_free_compressor(c);
        }
        std::atomic<std::size_t> next{0};
        const auto t0 = Clock::now();
        {
            std::vector<std::jthread> pool;
            for (unsigned t = 0; t < threads; ++t) {
                pool.emplace_back([&] {
                    std::vector<uint8_t> junk(std::size_t{1} << 16);
                    for (std::size_t s = next++; s < strips; s = next++) {
                        z_stream z{};
                        inflateInit2(&z, -15);
                        z.next_in = streams[s].data();
                        z.avail_in = uInt(streams[s].size());
                        for (int ret = Z_OK; ret == Z_OK;) {
                            z.next_out = junk.data();
                            z.avail_out = uInt(junk.size());
                            ret = inflate(&z, Z_BLOCK);
                            if ((z.data_type & 192) == 192) break;
                        }
                        inflateEnd(&z);
                    }
                });
            }
        }
        std::printf("  join walk (zlib inflate, Z_BLOCK) over the libdeflate 6 strips: %.3f s\n",
                    seconds(t0, Clock::now()));
    }
}

// The encoder in-process on the same picture: libpng's defaults, and each
// level of ours on one thread and on every core.
Encoded compareEncoders(const Picture& p, const char* name) {
    const Encoded reference = libpngDefault(p);
    std::printf("\nPNG encoders in-process, %s picture %ux%u:\n", name, p.png.width, p.png.height);
    std::printf("  %-26s %12s %9s %9s\n", "encoder", "bytes", "vs libpng", "time s");
    std::printf("  %-26s %12lld %9s %9.3f\n", "libpng default", (long long)reference.bytes, "1.0000",
                reference.seconds);
    for (fitstool::PngLevel level : {fitstool::PngLevel::Fastest, fitstool::PngLevel::Fast,
                                     fitstool::PngLevel::Default, fitstool::PngLevel::Small}) {
        for (unsigned threads : {1u, cores()}) {
            const Encoded e = ours(p, level, threads);
            const std::string label = std::string("ours ") + fitstool::pngLevelName(level) + ", " +
                                      std::to_string(threads) + (threads == 1 ? " thread" : " threads");
            std::printf("  %-26s %12lld %9.4f %9.3f%s\n", label.c_str(), (long long)e.bytes,
                        double(e.bytes) / double(reference.bytes), e.seconds,
                        e.bytes > reference.bytes ? "  (larger than libpng)" : "");
            std::fflush(stdout);
        }
    }
    return reference;
}

// ---------------------------------------------------------------- processes

// The first of `candidates` that exists and is a real program (a shell
// stand-in that only names itself is skipped); empty when none is.
std::string findProgram(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates) {
        if (access(c.c_str(), X_OK) != 0) continue;
        std::FILE* f = std::fopen(c.c_str(), "rb");
        if (f == nullptr) continue;
        char head[512] = {};
        const std::size_t n = std::fread(head, 1, sizeof head - 1, f);
        std::fclose(f);
        if (n > 2 && head[0] == '#' && head[1] == '!' && std::strstr(head, "Stands in") != nullptr) continue;
        return c;
    }
    return {};
}

// Runs argv to completion with standard output into `stdoutPath` (or
// /dev/null) and standard error into /dev/null; true when it exits 0.
bool runProcess(const std::vector<std::string>& argv, const std::string& stdoutPath = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Timing {
    double best = NAN;
    double median = NAN;
    int64_t bytes = -1;  // the output's size
    bool ok = false;
};

// One warm-up, then `reps` timed runs of `job`.
Timing timeRuns(int reps, const std::function<bool()>& job, const std::string& output = {}) {
    Timing t;
    if (!job()) return t;
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        const bool ok = job();
        const auto t1 = Clock::now();
        if (!ok) return t;
        times.push_back(seconds(t0, t1));
    }
    t.best = *std::min_element(times.begin(), times.end());
    t.median = median(times);
    t.bytes = output.empty() ? -1 : fileSize(output);
    t.ok = true;
    return t;
}

struct Goal {
    std::string text;
    double ratio = NAN;   // the figure the goal is stated in
    double target = NAN;  // met when ratio >= target
    std::string note;
};

std::vector<Goal> g_goals;
std::string g_only;  // --only: the sections whose name contains it

bool wanted(const char* section) {
    return g_only.empty() || std::string(section).find(g_only) != std::string::npos;
}

void goal(const std::string& text, double ratio, double target, const std::string& note = {}) {
    g_goals.push_back({text, ratio, target, note});
}

void printTiming(const std::string& name, const Timing& t) {
    if (!t.ok) {
        std::printf("  %-50s %s\n", name.c_str(), "failed");
        return;
    }
    std::printf("  %-50s %8.3f %8.3f", name.c_str(), t.best, t.median);
    if (t.bytes >= 0) std::printf(" %12lld", (long long)t.bytes);
    std::printf("\n");
    std::fflush(stdout);
}

void skipped(const std::string& name, const std::string& why) {
    std::printf("  %-50s skipped: %s\n", name.c_str(), why.c_str());
}

// ---------------------------------------------------------------- fresh loads

// The minimal host: in this fresh process, dlopen the module, describe and
// load page 1 of `path`, each row copied into one row buffer (a host that
// streams the rows on), and print the seconds from before dlopen to the
// last row. The row buffer starts on a page, as a host's bitmap would: on
// some processors the string copy runs at a tenth of its speed when the
// destination lies 1 to 31 bytes past the source's place in its page, and
// a buffer placed by malloc put this host's own copy there.
struct RowBuffer {
    uint8_t* data = nullptr;
    std::size_t size = 0;
    ~RowBuffer() { std::free(data); }
};

int32_t copyRow(uintptr_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t, int32_t, int32_t,
                uintptr_t) {
    auto* buffer = reinterpret_cast<RowBuffer*>(context);
    const std::size_t bytes = std::size_t(bitmap->bitsPerPixel / 8) * std::size_t(bitmap->width);
    if (buffer->size < bytes) {
        std::free(buffer->data);
        buffer->size = (bytes + 4095) / 4096 * 4096;
        buffer->data = static_cast<uint8_t*>(std::aligned_alloc(4096, buffer->size));
        if (buffer->data == nullptr) {
            buffer->size = 0;
            return kStatusNoMemory;
        }
    }
    std::memcpy(buffer->data, row, bytes);
    return kStatusOk;
}

int loadOnce(const std::string& module, const std::string& path) {
    const auto t0 = Clock::now();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return 1;
    auto info = reinterpret_cast<FltInfoFn>(dlsym(handle, "fltInfo"));
    auto load = reinterpret_cast<FltLoadFn>(dlsym(handle, "fltLoad"));
    if (info == nullptr || load == nullptr) return 1;
    InfoRecord record{};
    ReadOptions options{0, 0, 1};
    const int32_t fd = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    if (fd == -1) return 1;
    InfoRequest infoRequest{fd, &record, &options};
    const int32_t described = info(&infoRequest);
    kernelClose(fd);
    if (described != kStatusOk) return 1;
    BitmapDescriptor bitmap{record.width, record.height, record.bitsPerPixel, 0, 0};
    RowBuffer row;
    LoadRequest request{path.c_str(), &bitmap, copyRow, 0, reinterpret_cast<uintptr_t>(&row), &options};
    if (load(&request) != kStatusOk) return 1;
    const auto t1 = Clock::now();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double user = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    const double system = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    // Wall, user and system seconds, and page faults (minor, major).
    std::printf("%.6f %.6f %.6f %ld %ld\n", seconds(t0, t1), user, system, usage.ru_minflt, usage.ru_majflt);
    return 0;
}

// The floor of a fresh load: in this fresh process, without the module,
// the kernel's reads of one page of `rows` rows of `rowBytes` bytes from
// the start of `path`, into the buffers the loader holds (one row buffer,
// and with `hold` one block of the whole page, as for 16- and 32-bit
// pages). What a load costs beyond this is the module's own.
int floorLoadOnce(const std::string& path, int32_t rows, int32_t rowBytes, bool hold) {
    static const FITSFILTER_CHAR16 tag[] = {'b', 'e', 'n', 'c', 'h', 0};
    const auto t0 = Clock::now();
    const int32_t fd = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    if (fd == -1) return 1;
    void* row = kernelAlloc(rowBytes, 1, __LINE__, tag);
    void* page = hold ? kernelAlloc(rows, rowBytes, __LINE__, tag) : nullptr;
    bool ok = row != nullptr && (page != nullptr || !hold);
    for (int32_t r = 0; ok && r < rows; ++r) {
        void* into = hold ? static_cast<uint8_t*>(page) + std::size_t(r) * std::size_t(rowBytes) : row;
        ok = kernelRead(fd, into, rowBytes) == rowBytes;
    }
    const auto t1 = Clock::now();
    if (page != nullptr) kernelFree(page, __LINE__, tag);
    if (row != nullptr) kernelFree(row, __LINE__, tag);
    kernelClose(fd);
    if (!ok) return 1;
    std::printf("%.6f\n", seconds(t0, t1));
    return 0;
}

struct Spread {
    double median = NAN, p95 = NAN, max = NAN;
};

// Each command run `runs` times as a fresh process, the commands taking
// turns so that all of them meet the same state of the machine; each
// prints its seconds first on its standard output. `pause` seconds of
// idling before each run: on a virtual machine that hands freed memory
// back to its host, a process that starts after a pause pays the host's
// faults on all the memory it touches first.
std::vector<Spread> freshRuns(const std::vector<std::vector<std::string>>& commands, int runs,
                              const std::string& scratch, double pause = 0) {
    std::vector<std::vector<double>> times(commands.size());
    for (int i = 0; i < runs; ++i) {
        for (std::size_t c = 0; c < commands.size(); ++c) {
            if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            if (!runProcess(commands[c], scratch)) return {};
            std::FILE* f = std::fopen(scratch.c_str(), "r");
            double t = NAN;
            if (f != nullptr) {
                if (std::fscanf(f, "%lf", &t) != 1) t = NAN;
                std::fclose(f);
            }
            if (std::isnan(t)) return {};
            times[c].push_back(t);
        }
    }
    std::vector<Spread> spreads;
    for (const auto& t : times)
        spreads.push_back({median(t), quantile(t, 0.95), *std::max_element(t.begin(), t.end())});
    return spreads;
}

// What this machine does with freed memory, where its kernel says: a
// machine that reports free pages to its hypervisor makes the first touch
// of memory that idled long enough cost a fault in the host.
void printPageReporting() {
    const std::string dir = "/sys/module/page_reporting/parameters/";
    auto read = [&](const char* name) {
        std::FILE* f = std::fopen((dir + name).c_str(), "r");
        char text[64] = {};
        if (f != nullptr) {
            if (std::fgets(text, sizeof text, f) == nullptr) text[0] = 0;
            std::fclose(f);
        }
        std::string s = text;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    };
    const std::string order = read("page_reporting_order");
    if (order.empty()) return;
    std::printf("  this machine reports free pages to its host: blocks of order %s", order.c_str());
    const std::string delay = read("page_reporting_delay_ms"), waiting = read("max_waiting_mib");
    if (!delay.empty()) std::printf(", %s ms after they are freed", delay.c_str());
    if (!waiting.empty()) std::printf(" or once %s MiB wait", waiting.c_str());
    std::printf("\n");
}

// ---------------------------------------------------------------- end to end

std::string makeFolder(const std::string& base, const char* name) {
    std::string pattern = base + "/" + name + "_XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

struct Folder {
    std::string path;
    bool keep = false;
    ~Folder() {
        std::error_code ignored;
        if (!path.empty() && !keep) fs::remove_all(path, ignored);
    }
};

double ratio(const Timing& peer, const Timing& ours) {
    return peer.ok && ours.ok ? peer.best / ours.best : NAN;
}

void endToEnd(const Options& o, const std::string& self, const Sky& sky8, const Sky& sky16,
              const Encoded& libpng8, const Encoded& libpng16) {
    const std::string base = o.dir.empty() ? fs::temp_directory_path().string() : o.dir;
    Folder in{makeFolder(base, "convbench_in"), o.keep};
    const std::string outBase = !o.outDir.empty()              ? o.outDir
                                : fs::is_directory("/dev/shm") ? "/dev/shm"
                                                               : base;
    Folder out{makeFolder(outBase, "convbench_out")};
    if (in.path.empty() || out.path.empty()) {
        std::fprintf(stderr, "cannot make the folders\n");
        return;
    }
    const uint32_t n = sky8.width;
    const std::string f8 = in.path + "/sky8.fits", f16 = in.path + "/sky16.fits",
                      f32 = in.path + "/sky32.fits";
    std::fprintf(stderr, "writing files into %s, outputs into %s\n", in.path.c_str(), out.path.c_str());
    if (!writeFits(f8, sky8, 8) || !writeFits(f16, sky16, 16) || !writeFits(f32, sky16, 32)) {
        std::fprintf(stderr, "cannot write the files\n");
        return;
    }
    const std::string png8 = in.path + "/sky8.png";
    if (!runProcess({o.tool, "convert", f8, png8})) {
        std::fprintf(stderr, "%s cannot convert %s\n", o.tool.c_str(), f8.c_str());
        return;
    }
    const uint32_t batchSize = o.quick ? 512 : 1024;
    const int batchCount = o.quick ? 30 : 120;
    std::vector<std::string> batch;
    for (int i = 0; i < batchCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/b%03d.fits", i);
        batch.push_back(in.path + name);
        if (!writeFits(batch.back(), makeSky(batchSize, 1000, 2000, 20, 40000, 32767, uint64_t(100 + i)),
                       16)) {
            std::fprintf(stderr, "cannot write the batch\n");
            return;
        }
    }
    for (const auto& f : {f8, f16, f32, png8}) readOnce(f);
    for (const auto& f : batch) readOnce(f);

    const std::string vips = findProgram({"/usr/bin/vips", "/usr/local/bin/vips"});
    const std::string magick =
        findProgram({"/usr/bin/convert-im6.q16", "/usr/bin/convert", "/usr/bin/magick"});
    const std::string fitstopnm = findProgram({"/usr/bin/fitstopnm"});
    const int reps = o.reps > 0 ? o.reps : o.quick ? 3 : 5;
    // A first run that takes more than 5 s (the slow peers) is the only
    // one; the others are a warm-up before the repetitions.
    auto timed = [&](const std::vector<std::string>& argv, const std::string& output,
                     const std::string& stdoutPath = {}) {
        const auto t0 = Clock::now();
        if (!runProcess(argv, stdoutPath)) return Timing{};
        const double first = seconds(t0, Clock::now());
        if (first > 5.0) return Timing{first, first, output.empty() ? -1 : fileSize(output), true};
        return timeRuns(
            reps, [&] { return runProcess(argv, stdoutPath); }, output);
    };
    // Debian's ImageMagick policy refuses pictures of this size (its pixel
    // cache is capped at 256 MiB of memory and 1 GiB of disk); a policy in
    // the output folder, found first, lifts the caps for these runs.
    if (!magick.empty()) {
        std::FILE* policy = std::fopen((out.path + "/policy.xml").c_str(), "w");
        if (policy != nullptr) {
            std::fputs(
                "<policymap>\n"
                "  <policy domain=\"resource\" name=\"memory\" value=\"8GiB\"/>\n"
                "  <policy domain=\"resource\" name=\"map\" value=\"8GiB\"/>\n"
                "  <policy domain=\"resource\" name=\"width\" value=\"64KP\"/>\n"
                "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
                "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
                "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
                "</policymap>\n",
                policy);
            std::fclose(policy);
            setenv("MAGICK_CONFIGURE_PATH", out.path.c_str(), 1);
        }
    }
    const unsigned c = cores();
    const std::string N = std::to_string(c);
    std::printf("\nend to end, fresh processes, %ux%u pages (%u cores; best and median of the runs):\n", n, n,
                c);
    std::printf("  %-50s %8s %8s %12s\n", "job", "best s", "median s", "bytes");

    Timing pgm8;
    if (wanted("convert")) {
        // FITS 8-bit -> PNG.
        pgm8 = timed({o.tool, "convert", f8, out.path + "/o8.pgm"}, out.path + "/o8.pgm");
        const Timing ours8 = timed({o.tool, "convert", f8, out.path + "/o8.png"}, out.path + "/o8.png");
        const Timing ours8one =
            timed({o.tool, "convert", "--jobs", "1", f8, out.path + "/o8one.png"}, out.path + "/o8one.png");
        printTiming("FITS 8-bit -> PNG, ours, every core", ours8);
        printTiming("FITS 8-bit -> PNG, ours, --jobs 1", ours8one);
        const double today8 = pgm8.best + libpng8.seconds;
        std::printf("  %-50s %8.3f %8s %12lld\n", "FITS 8-bit -> PNG, libpng default (estimate)", today8, "",
                    (long long)libpng8.bytes);
        Timing vips8;
        if (vips.empty()) {
            skipped("FITS 8-bit -> PNG, vips copy", "vips not installed (libvips-tools)");
        } else {
            vips8 = timed({vips, "copy", f8, out.path + "/v8.png"}, out.path + "/v8.png");
            printTiming("FITS 8-bit -> PNG, vips copy", vips8);
        }
        Timing magick8;
        if (!magick.empty()) {
            magick8 = timed({magick, f8, out.path + "/m8.png"}, out.path + "/m8.png");
            printTiming("FITS 8-bit -> PNG, ImageMagick convert", magick8);
        }
        if (c >= 8) {
            goal("8-bit PNG, every core: >= 5x vips copy", ratio(vips8, ours8), 5);
        } else {
            goal("8-bit PNG, every core: >= 5x vips copy", NAN, 5, "fewer than 8 cores");
        }
        goal("8-bit PNG, every core: >= 10x libpng default", ours8.ok ? today8 / ours8.best : NAN, 10);
        goal("8-bit PNG, --jobs 1: no slower than vips copy", ratio(vips8, ours8one), 1);
        goal("8-bit PNG size: <= libpng default",
             ours8.ok ? double(libpng8.bytes) / double(ours8.bytes) : NAN, 1);

        // FITS 16-bit -> PNG.
        const Timing pgm16 = timed({o.tool, "convert", f16, out.path + "/o16.pgm"}, out.path + "/o16.pgm");
        const Timing ours16 = timed({o.tool, "convert", f16, out.path + "/o16.png"}, out.path + "/o16.png");
        const Timing ours16one = timed({o.tool, "convert", "--jobs", "1", f16, out.path + "/o16one.png"},
                                       out.path + "/o16one.png");
        printTiming("FITS 16-bit -> PNG 16, ours, every core", ours16);
        printTiming("FITS 16-bit -> PNG 16, ours, --jobs 1", ours16one);
        const double today16 = pgm16.best + libpng16.seconds;
        std::printf("  %-50s %8.3f %8s %12lld\n", "FITS 16-bit -> PNG 16, libpng default (est.)", today16, "",
                    (long long)libpng16.bytes);
        Timing magick16;
        if (magick.empty()) {
            skipped("FITS 16-bit -> PNG, ImageMagick", "ImageMagick not installed (imagemagick)");
        } else {
            magick16 =
                timed({magick, "-limit", "thread", "1", f16, out.path + "/m16.png"}, out.path + "/m16.png");
            printTiming("FITS 16-bit -> PNG 16, ImageMagick, 1 thread", magick16);
        }
        if (c >= 8) {
            goal("16-bit PNG, every core: >= 5x ImageMagick 1 thread", ratio(magick16, ours16), 5);
        } else {
            goal("16-bit PNG, every core: >= 5x ImageMagick 1 thread", NAN, 5, "fewer than 8 cores");
        }
        goal("16-bit PNG, every core: >= 10x libpng default", ours16.ok ? today16 / ours16.best : NAN, 10);
        goal("16-bit PNG, --jobs 1: no slower than ImageMagick 1 thr", ratio(magick16, ours16one), 1);
        goal("16-bit PNG size: <= libpng default",
             ours16.ok ? double(libpng16.bytes) / double(ours16.bytes) : NAN, 1);

        // PNG -> FITS and FITS -> PGM.
        const Timing oursPng = timed({o.tool, "convert", png8, out.path + "/p.fits"}, out.path + "/p.fits");
        printTiming("PNG 8-bit -> FITS, ours", oursPng);
        printTiming("FITS 8-bit -> PGM, ours", pgm8);
        if (!vips.empty()) {
            const Timing vipsPng = timed({vips, "copy", png8, out.path + "/pv.fits"}, out.path + "/pv.fits");
            printTiming("PNG 8-bit -> FITS, vips copy", vipsPng);
            goal("PNG -> FITS: ahead of vips copy", ratio(vipsPng, oursPng), 1);
        }
        if (fitstopnm.empty()) {
            skipped("FITS 8-bit -> PGM, fitstopnm", "netpbm not installed");
        } else {
            const Timing netpbm = timed({fitstopnm, f8}, out.path + "/f.pgm", out.path + "/f.pgm");
            printTiming("FITS 8-bit -> PGM, fitstopnm", netpbm);
            goal("FITS -> PGM: ahead of fitstopnm", ratio(netpbm, pgm8), 1);
        }
    }

    // A batch of 16-bit files.
    if (wanted("batch")) {
        const std::string batchOut = out.path + "/batch";
        fs::create_directories(batchOut);
        std::vector<std::string> argv{o.tool, "convert", "--jobs", N, "--out-dir", batchOut};
        argv.insert(argv.end(), batch.begin(), batch.end());
        const Timing oursBatch = timed(argv, {});
        const std::string label =
            std::to_string(batchCount) + " x " + std::to_string(batchSize) + "^2 16-bit -> PNG";
        printTiming(label + ", ours --jobs " + N, oursBatch);
        if (!vips.empty()) {
            const std::string list = out.path + "/list";
            std::FILE* f = std::fopen(list.c_str(), "w");
            for (const auto& b : batch) {
                std::fprintf(f, "%s %s/%s.png\n", b.c_str(), batchOut.c_str(), fs::path(b).stem().c_str());
            }
            std::fclose(f);
            const std::string xargs = findProgram({"/usr/bin/xargs"});
            const Timing vipsBatch = timed({xargs, "-a", list, "-P", N, "-n", "2", vips, "copy"}, {});
            printTiming(label + ", xargs -P " + N + " vips copy", vipsBatch);
            goal("batch: ahead of xargs -P N vips copy", ratio(vipsBatch, oursBatch), 1);
        }
    }

    // Fresh-process loads, each beside its floor in the same turns.
    if (!wanted("loads")) return;
    const int runs = o.quick ? 20 : 50;
    const int idleRuns = o.quick ? 3 : 8;
    std::printf(
        "\nfresh-process loads: a minimal host dlopens the module and loads one %ux%u page; its floor reads\n"
        "the same bytes with the kernel into the buffers the loader holds (the whole page at 16 and 32 "
        "bits):\n",
        n, n);
    printPageReporting();
    std::printf("  %-26s %10s %10s %10s %10s\n", "depth", "median s", "p95 s", "max s", "p95/median");
    auto row = [](const std::string& label, const Spread& sp) {
        std::printf("  %-26s %10.4f %10.4f %10.4f %10.3f\n", label.c_str(), sp.median, sp.p95, sp.max,
                    sp.p95 / sp.median);
    };
    for (const double pause : {0.0, 2.5}) {
        const int count = pause > 0 ? idleRuns : runs;
        std::printf(pause > 0 ? "  each run after 2.5 s of idling, %d runs:\n" : "  back to back, %d runs:\n",
                    count);
        for (const auto& [bits, file] : {std::pair{8, f8}, {16, f16}, {32, f32}}) {
            const std::string rows = std::to_string(n), rowBytes = std::to_string(n * uint32_t(bits / 8));
            const auto spreads =
                freshRuns({{self, "--load-once", o.module, file},
                           {self, "--floor-once", file, rows, rowBytes, bits > 8 ? "1" : "0"}},
                          count, out.path + "/load.txt", pause);
            if (spreads.size() != 2) {
                std::printf("  %-26d failed\n", bits);
                continue;
            }
            const std::string depth = std::to_string(bits) + "-bit";
            row(depth, spreads[0]);
            row(depth + ", floor", spreads[1]);
            if (pause > 0) continue;
            goal(depth + " fresh loads: p95 <= 1.25x median", 1.25 * spreads[0].median / spreads[0].p95, 1);
            goal(depth + " fresh loads: p95/median <= 1.25x the floor's",
                 1.25 * (spreads[1].p95 / spreads[1].median) / (spreads[0].p95 / spreads[0].median), 1);
        }
    }
}

void printGoals() {
    std::printf("\ngoals (ratio >= target is met):\n");
    for (const Goal& g : g_goals) {
        if (std::isnan(g.ratio)) {
            std::printf("  %-56s %8s  not measured%s%s\n", g.text.c_str(), "", g.note.empty() ? "" : ": ",
                        g.note.c_str());
        } else {
            std::printf("  %-56s %8.2f  %s\n", g.text.c_str(), g.ratio,
                        g.ratio >= g.target ? "met" : "MISSED");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            options.quick = true;
        else if (a == "--reps" && i + 1 < argc)
            options.reps = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            options.only = argv[++i];
        else if (a == "--tool" && i + 1 < argc)
            options.tool = argv[++i];
        else if (a == "--module" && i + 1 < argc)
            options.module = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            options.dir = argv[++i];
        else if (a == "--out-dir" && i + 1 < argc)
            options.outDir = argv[++i];
        else if (a == "--codecs")
            options.codecs = true;
        else if (a == "--keep-inputs")
            options.keep = true;
        else if (a == "--load-once" && i + 2 < argc)
            return loadOnce(argv[i + 1], argv[i + 2]);
        else if (a == "--floor-once" && i + 4 < argc)
            return floorLoadOnce(argv[i + 1], std::atoi(argv[i + 2]), std::atoi(argv[i + 3]),
                                 std::atoi(argv[i + 4]) != 0);
        else {
            std::fprintf(
                stderr,
                "usage: %s [--quick] [--reps N] [--only WORD] [--tool PATH] [--module PATH] [--dir DIR] "
                "[--out-dir DIR] [--codecs] [--keep-inputs]\n",
                argv[0]);
            return 2;
        }
    }
    const uint32_t big = options.quick ? 4096 : 8192;
    std::fprintf(stderr, "making the pictures\n");
    const Sky sky8 = makeSky(big, 20, 30, 2.5, 400, 255, 1);
    const Sky sky16 = makeSky(big, 1000, 2000, 20, 40000, 32767, 2);
    g_only = options.only;
    Encoded libpng8, libpng16;
    if (wanted("encoders") || wanted("convert")) {
        libpng8 = compareEncoders(pictureOf(sky8, 8), "8-bit");
        libpng16 = compareEncoders(pictureOf(sky16, 16), "16-bit");
        // A picture with structure and little noise, where matches pay.
        (void)compareEncoders(pictureOf(makeSky(big / 2, 20, 120, 0.15, 400, 255, 3), 8), "smooth 8-bit");
    }
    if (options.codecs) {
        compareCodecs(pictureOf(sky8, 8), "8-bit", options.quick);
        compareCodecs(pictureOf(sky16, 16), "16-bit", options.quick);
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    if (wanted("convert") || wanted("batch") || wanted("loads"))
        endToEnd(options, self, sky8, sky16, libpng8, libpng16);
    printGoals();
    return 0;
}
