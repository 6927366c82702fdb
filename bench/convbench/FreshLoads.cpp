// The minimal host, its floor and the fresh-load section (see FreshLoads.h).
#include "bench/convbench/FreshLoads.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/common/Stats.h"
#include "host/filter.h"
#include "host/kernel.h"

namespace convbench {
namespace {

// The minimal host: in this fresh process, dlopen the module, describe and
// load page 1 of `path`, each row copied into one row buffer (a host that
// streams the rows on), and print the seconds from before dlopen to the
// last row. The row buffer starts on a page, as a host's bitmap would: on
// some processors the string copy runs at a tenth of its speed when the
// destination lies 1 to 31 bytes past the source's place in its page, and
// a buffer placed by malloc put this host's own copy there.
struct RowBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    ~RowBuffer() { std::free(data); }
};

int32_t copyRow(uintptr_t context, BitmapDescriptor* bitmap, uint8_t* row, uint32_t, int32_t, int32_t,
                uintptr_t) {
    auto* buffer = reinterpret_cast<RowBuffer*>(context);
    const size_t bytes = size_t(bitmap->bitsPerPixel / 8) * size_t(bitmap->width);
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

// Each command run `runs` times as a fresh process, the commands taking
// turns so that all of them meet the same state of the machine; each
// prints its seconds first on its standard output. `pause` seconds of
// idling before each run: on a virtual machine that hands freed memory
// back to its host, a process that starts after a pause pays the host's
// faults on all the memory it touches first.
std::vector<bench::Summary> freshRuns(const std::vector<Command>& commands, int runs,
                                      const std::string& scratch, double pause = 0) {
    std::vector<std::vector<double>> times(commands.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t c = 0; c < commands.size(); ++c) {
            if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            if (!runProcess(commands[c], scratch).ok) return {};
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
    std::vector<bench::Summary> summaries;
    for (const auto& t : times) summaries.push_back(bench::summarise(t));
    return summaries;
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

}  // namespace

int loadOnce(const std::string& module, const std::string& path) {
    const auto t0 = bench::Clock::now();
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
    const auto t1 = bench::Clock::now();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double user = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    const double system = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    // Wall, user and system seconds, and page faults (minor, major).
    std::printf("%.6f %.6f %.6f %ld %ld\n", bench::seconds(t0, t1), user, system, usage.ru_minflt,
                usage.ru_majflt);
    return 0;
}

// The floor of a fresh load: in this fresh process, without the module,
// the kernel's reads of one page of `rows` rows of `rowBytes` bytes from
// the start of `path`, into the buffers the loader holds (one row buffer,
// and with `hold` one block of the whole page, as for 16- and 32-bit
// pages). What a load costs beyond this is the module's own.
int floorLoadOnce(const std::string& path, int32_t rows, int32_t rowBytes, bool hold) {
    static const FITSFILTER_CHAR16 tag[] = {'b', 'e', 'n', 'c', 'h', 0};
    const auto t0 = bench::Clock::now();
    const int32_t fd = kernelOpen(path.c_str(), kOpenFlagsRead, kOpenModeRead);
    if (fd == -1) return 1;
    void* row = kernelAlloc(rowBytes, 1, __LINE__, tag);
    void* page = hold ? kernelAlloc(rows, rowBytes, __LINE__, tag) : nullptr;
    bool ok = row != nullptr && (page != nullptr || !hold);
    for (int32_t r = 0; ok && r < rows; ++r) {
        void* into = hold ? static_cast<uint8_t*>(page) + size_t(r) * size_t(rowBytes) : row;
        ok = kernelRead(fd, into, rowBytes) == rowBytes;
    }
    const auto t1 = bench::Clock::now();
    if (page != nullptr) kernelFree(page, __LINE__, tag);
    if (row != nullptr) kernelFree(row, __LINE__, tag);
    kernelClose(fd);
    if (!ok) return 1;
    std::printf("%.6f\n", bench::seconds(t0, t1));
    return 0;
}

void runFreshLoads(const Options& options, const std::string& self, const Inputs& inputs,
                   const std::string& outDir, Results& results) {
    const uint32_t n = inputs.size;
    const int runs = options.quick ? 20 : 50;
    const int idleRuns = options.quick ? 3 : 8;
    std::printf(
        "\nfresh-process loads: a minimal host dlopens the module and loads one %ux%u page; its floor reads\n"
        "the same bytes with the kernel into the buffers the loader holds (the whole page at 16 and 32 "
        "bits):\n",
        n, n);
    printPageReporting();
    std::printf("  %-26s %10s %10s %10s %10s\n", "depth", "median s", "p95 s", "max s", "p95/median");
    auto row = [](const std::string& label, const bench::Summary& s) {
        std::printf("  %-26s %10.4f %10.4f %10.4f %10.3f\n", label.c_str(), s.median, s.p95, s.max,
                    s.p95 / s.median);
        std::fflush(stdout);
    };
    for (const double pause : {0.0, 2.5}) {
        const int count = pause > 0 ? idleRuns : runs;
        std::printf(pause > 0 ? "  each run after 2.5 s of idling, %d runs:\n" : "  back to back, %d runs:\n",
                    count);
        for (const auto& [bits, file] :
             {std::pair{8, inputs.fits8}, {16, inputs.fits16}, {32, inputs.fits32}}) {
            const std::string rows = std::to_string(n), rowBytes = std::to_string(n * uint32_t(bits / 8));
            const auto summaries =
                freshRuns({{self, "--load-once", options.module, file},
                           {self, "--floor-once", file, rows, rowBytes, bits > 8 ? "1" : "0"}},
                          count, outDir + "/load.txt", pause);
            const std::string depth = std::to_string(bits) + "-bit";
            if (summaries.size() != 2) {
                std::printf("  %-26s failed\n", depth.c_str());
                continue;
            }
            row(depth, summaries[0]);
            row(depth + ", floor", summaries[1]);
            if (pause == 0) results.loads.push_back({bits, summaries[0], summaries[1]});
        }
    }
}

}  // namespace convbench
