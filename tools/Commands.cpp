#include "tools/Commands.hpp"

#include "host/filter.h"
#include "tools/Errors.hpp"
#include "tools/FitsHost.hpp"
#include "tools/Image.hpp"
#include "tools/Prepare.hpp"
#include "tools/Snapshot.hpp"
#include "tools/Status.hpp"
#include "tools/TempOutput.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace fitstool {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void printError(const std::string& message)
{
    std::cerr << "fitsfilter: " << message << '\n';
}

const char* depthWords(int32_t bits)
{
    switch (bits) {
    case 8: return "8-bit unsigned samples";
    case 16: return "16-bit samples, delivered as unsigned";
    case 32: return "32-bit samples, delivered as grey levels 0-255";
    default: return "no usable BITPIX";
    }
}

Json infoJson(const PageInfo& p)
{
    if (p.status != kStatusOk) return {};
    return Json{{"status", p.status},
                {"formatCode", p.info.formatCode},
                {"width", p.info.width},
                {"height", p.info.height},
                {"bitsPerPixel", p.info.bitsPerPixel},
                {"byteSize", p.info.byteSize},
                {"orientation", p.info.orientation},
                {"colorOrder", p.info.colorOrder},
                {"pageNumber", p.info.pageNumber},
                {"totalPages", p.info.totalPages}};
}

// `origin`: where the host found a page of its own, empty for the filter's.
void printPage(const PageInfo& p, const std::string& origin = {})
{
    std::cout << "  page " << p.info.pageNumber << (origin.empty() ? "" : " (" + origin + ")") << ": "
              << p.info.width << " x " << p.info.height << ", "
              << p.info.bitsPerPixel << " bits per pixel (" << depthWords(p.info.bitsPerPixel) << "), "
              << p.info.byteSize << " bytes as a bitmap, colour order " << p.info.colorOrder << ", orientation "
              << p.info.orientation << (p.info.orientation == kOrientationFileOrder ? " (file order)" : "") << '\n';
}

std::string infoError(const PageInfo& p, const std::string& path)
{
    return describeStatus(p.status, path, Direction::Reading);
}

int infoExitCode(const PageInfo& p)
{
    return p.status == kHostStatusOpenFailed ? kExitFile : kExitFilter;
}

// OUT with "-N" before its extension: the name of page N of --all-pages.
std::string pageFileName(const std::string& out, int32_t page)
{
    fs::path p(out);
    fs::path name = p.stem();
    name += "-" + std::to_string(page);
    name += p.extension();
    return (p.parent_path() / name).string();
}

bool isPicture(FileKind k)
{
    return k == FileKind::Png || k == FileKind::Pgm || k == FileKind::Ppm || k == FileKind::Pam;
}

// The kind of an input: "-" (standard input) is FITS unless the output is,
// in which case it is a picture whose kind its first bytes tell.
FileKind inputKind(const std::string& in, FileKind outKind)
{
    if (in != "-") {
        const FileKind kind = kindOf(in);
        // x.fits.gz, x.fits.fz, ...: FITS by content.
        return kind == FileKind::Unknown && looksLikeFits(in) ? FileKind::Fits : kind;
    }
    return outKind == FileKind::Fits ? FileKind::Png : FileKind::Fits;
}

void writePage(const Module& module, const PreparedPage& in, const std::string& out, FileKind kind)
{
    int32_t pageNumber = 0;
    const Image image = loadPicture(module, in.snapshot(), in.filterPage(), pageNumber);
    TempOutput temp(out);
    writePicture(image, temp.path(), kind);
    temp.commit();
}

// Converts one IN to OUT (or to OUT-1, OUT-2, ... with --all-pages).
// Returns the messages of the parts that failed; an empty list is success.
// `exitCode` receives the code of the first failure. Throws BudgetContention
// when memory the other jobs of a batch hold is what it lacks.
std::vector<std::string> convertOne(const Module& module, const std::string& in, const std::string& out,
                                    const ConvertArgs& args, MemoryBudget& budget, int& exitCode)
{
    std::vector<std::string> failures;
    auto fail = [&](const ToolError& e) {
        if (failures.empty()) exitCode = e.exitCode();
        failures.emplace_back(e.what());
    };
    const FileKind outKind = kindOf(out);
    const FileKind inKind = inputKind(in, outKind);
    try {
        if (inKind == FileKind::Fits && isPicture(outKind)) {
            if (args.bits) throw ToolError(kExitUsage, "--bits applies only when the output is FITS");
            const PreparedInput input(in, budget, args.asIs);
            if (!args.allPages) {
                writePage(module, input.page(args.page.value_or(1), PreparedInput::Detail::Full), out, outKind);
                return failures;
            }
            int32_t pages = input.pageCount();
            if (input.whole()) {
                const PreparedPage whole = input.page(1, PreparedInput::Detail::Full);
                const PageInfo first = queryInfo(module, whole.snapshot(), 1);
                if (first.status != kStatusOk) {
                    throw ToolError(infoExitCode(first),
                                    input.name() + ": " + infoError(first, whole.snapshot().kernelPath()),
                                    first.status);
                }
                pages = first.info.totalPages;
            }
            for (int32_t page = 1; page <= pages; ++page) {
                try {
                    writePage(module, input.page(page, PreparedInput::Detail::Full), pageFileName(out, page),
                              outKind);
                } catch (const BudgetContention&) {
                    throw;
                } catch (const ToolError& e) {
                    fail(e);
                }
            }
        } else if (isPicture(inKind) && outKind == FileKind::Fits) {
            if (args.page || args.allPages) {
                throw ToolError(kExitUsage, "--page and --all-pages apply only when the input is FITS");
            }
            const Image image = readPicture(in, budget);
            const int bits = args.bits.value_or(defaultSaveDepth(image));
            if (std::string why = checkSaveDepth(image, bits); !why.empty()) {
                throw ToolError(kExitUsage, in + ": " + why);
            }
            TempOutput temp(out);
            const int32_t status = savePicture(module, image, bits, temp.path());
            if (status != kStatusOk) {
                throw ToolError(kExitFilter, out + ": " + describeStatus(status, out, Direction::Writing), status);
            }
            temp.commit();
        } else {
            throw ToolError(kExitUsage, "cannot convert " + in + " (" + kindName(inKind) + ") to " + out + " (" +
                                            kindName(outKind) +
                                            "): convert reads FITS (.fits, .fit, .fts) and writes PNG, PGM, PPM "
                                            "or PAM, or reads PNG, PGM, PPM or PAM and writes FITS");
        }
    } catch (const BudgetContention&) {
        throw;  // the batch runs the job again once memory is released
    } catch (const ToolError& e) {
        fail(e);
    } catch (const std::exception& e) {
        // Out of memory or a file system error: this file fails, a batch
        // goes on with the others.
        fail(ToolError(kExitFile, in + ": " + e.what()));
    }
    return failures;
}

int runBatch(const Module& module, const ConvertArgs& args, MemoryBudget& budget)
{
    const FileKind pictureKind = kindOf("x." + args.format);
    if (!isPicture(pictureKind)) {
        printError("--format must be png, pgm, ppm or pam");
        return kExitUsage;
    }
    std::error_code ec;
    fs::create_directories(args.outDir, ec);
    if (!fs::is_directory(args.outDir, ec)) {
        printError(args.outDir + ": not a folder the tool can write into");
        return kExitFile;
    }
    // Each input's output, and a failure for inputs whose outputs collide.
    struct Job {
        std::string in;
        std::string out;
        std::string collision;
    };
    std::vector<Job> jobs;
    std::map<std::string, std::string> taken;
    for (const auto& in : args.files) {
        const FileKind k = inputKind(in, FileKind::Unknown);
        fs::path name = k == FileKind::Fits ? fs::path(outputStem(in)) : fs::path(in).stem();
        name += k == FileKind::Fits ? "." + args.format : std::string(".fits");
        Job job{in, (fs::path(args.outDir) / name).string(), {}};
        if (auto [it, fresh] = taken.emplace(job.out, in); !fresh) {
            job.collision = in + ": its output " + job.out + " is also the output of " + it->second;
        }
        jobs.push_back(std::move(job));
    }

    unsigned threads = args.jobs.value_or(std::max(1u, std::thread::hardware_concurrency()));
    threads = std::clamp(threads, 1u, static_cast<unsigned>(std::max<std::size_t>(1, jobs.size())));
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    std::mutex outputLock;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;
    std::size_t failed = 0;

    auto worker = [&] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            const Job& job = jobs[i];
            std::vector<std::string> failures;
            int exitCode = kExitOk;
            if (!job.collision.empty()) {
                failures.push_back(job.collision);
            } else {
                // A job refused memory only because the others hold it
                // starts again once they have released some.
                for (bool again = true; again;) {
                    try {
                        failures = convertOne(module, job.in, job.out, args, budget, exitCode);
                        again = false;
                    } catch (const BudgetContention& e) {
                        budget.awaitRelease(e.othersInUse());
                    }
                }
            }
            std::lock_guard lock(outputLock);
            ++done;
            if (!failures.empty()) ++failed;
            if (terminal) std::cerr << "\r\033[K";
            for (const auto& f : failures) printError(f);
            if (terminal) {
                std::cerr << "[" << done << "/" << jobs.size() << "] " << job.in << std::flush;
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    }
    if (terminal) std::cerr << "\r\033[K";
    std::cout << "converted " << (jobs.size() - failed) << " of " << jobs.size() << " files";
    if (failed != 0) std::cout << "; " << failed << " failed";
    std::cout << '\n';
    return failed == 0 ? kExitOk : kExitBatch;
}

// info for an input shown as the host's pages: each page is described by
// the filter from its own file, a refused page does not hide the others.
int infoHostPages(const Module& module, const PreparedInput& input, const InfoArgs& args)
{
    const int32_t pages = input.pageCount();
    // The page's description, or the message and status of its refusal.
    struct Described {
        PageInfo info;
        std::string error;
        int exitCode = kExitOk;
    };
    auto describe = [&](int32_t n) {
        Described d;
        try {
            const PreparedPage page = input.page(n, PreparedInput::Detail::Header);
            d.info = queryPage(module, page);
            if (d.info.status == kStatusOk) {
                d.info.info.totalPages = pages;
            } else {
                d.error = page.snapshot().name() + ": " + infoError(d.info, page.snapshot().kernelPath());
                d.exitCode = infoExitCode(d.info);
            }
        } catch (const ToolError& e) {
            d.info.status = e.status();
            d.error = e.what();
            d.exitCode = e.exitCode();
        }
        return d;
    };
    if (args.json) {
        const int32_t n = std::clamp(args.page.value_or(1), 1, pages);
        const Described d = describe(n);
        if (!d.error.empty()) {
            std::cout << Json{{"status", d.info.status}, {"error", d.error}}.dump() << '\n';
            return d.exitCode;
        }
        Json j = infoJson(d.info);
        j["source"] = input.source(n);
        j["origin"] = input.origin(n);
        std::cout << j.dump() << '\n';
        return d.exitCode;
    }
    std::cout << input.name() << ": FITS, " << pages << (pages == 1 ? " page" : " pages")
              << " of images found by the program in the file (--as-is: the filter's own view)\n";
    int exitCode = kExitOk;
    const int32_t from = args.page ? std::clamp(*args.page, 1, pages) : 1;
    const int32_t to = args.page ? from : pages;
    if (args.page && from != *args.page) {
        std::cout << "  (page " << *args.page << " asked for; the file has pages 1 to " << pages << ")\n";
    }
    for (int32_t n = from; n <= to; ++n) {
        const Described d = describe(n);
        if (!d.error.empty()) {
            printError(d.error);
            if (exitCode == kExitOk) exitCode = d.exitCode;
            continue;
        }
        printPage(d.info, input.origin(n));
    }
    return exitCode;
}

} // namespace

int runInfo(const Module& module, const InfoArgs& args, MemoryBudget& budget)
{
    // Only described, never loaded: a plain file is held open, not copied.
    const PreparedInput prepared(args.file, budget, args.asIs, PreparedInput::Use::Describe);
    if (!prepared.whole()) return infoHostPages(module, prepared, args);
    const PreparedPage whole = prepared.page(1, PreparedInput::Detail::Header);
    const Snapshot& input = whole.snapshot();
    const PageInfo first = queryInfo(module, input, args.page.value_or(1));
    if (first.status != kStatusOk) {
        const std::string message = infoError(first, input.kernelPath());
        if (args.json) {
            std::cout << Json{{"status", first.status}, {"error", message}}.dump() << '\n';
        } else {
            printError(input.name() + ": " + message);
        }
        return infoExitCode(first);
    }
    if (args.json) {
        Json j = infoJson(first);
        j["source"] = whole.source();
        std::cout << j.dump() << '\n';
        return kExitOk;
    }
    const int32_t pages = first.info.totalPages;
    std::cout << input.name() << ": FITS (format code " << first.info.formatCode << "), " << pages
              << (pages == 1 ? " page" : " pages");
    if (whole.source() != "as-is") std::cout << ", expanded from " << whole.source();
    std::cout << '\n';
    if (args.page) {
        if (first.pageNumber != *args.page) {
            std::cout << "  (page " << *args.page << " asked for; the file has pages 1 to " << pages << ")\n";
        }
        printPage(first);
        return kExitOk;
    }
    printPage(first);
    for (int32_t page = 2; page <= pages; ++page) {
        const PageInfo p = queryInfo(module, input, page);
        if (p.status != kStatusOk) {
            printError(input.name() + ": page " + std::to_string(page) + ": " + infoError(p, input.kernelPath()));
            return infoExitCode(p);
        }
        printPage(p);
    }
    return kExitOk;
}

int runLoad(const Module& module, const LoadArgs& args, MemoryBudget& budget)
{
    const PreparedInput prepared(args.file, budget, args.asIs);
    const PreparedPage page = prepared.page(args.page.value_or(1), PreparedInput::Detail::Full);
    const Snapshot& input = page.snapshot();
    const int32_t requested = page.filterPage();
    const PageInfo info = queryInfo(module, input, requested);
    // A refused file is still handed to the loader, with an empty 8-bit
    // bitmap, so that the status reported is always the loader's own.
    const bool described = info.status == kStatusOk;
    const BitmapDescriptor bitmap = described ? bitmapFor(info.info) : BitmapDescriptor{0, 0, 8, 0, 0};

    std::unique_ptr<TempOutput> temp;
    try {
        temp = std::make_unique<TempOutput>(args.raw);
    } catch (const ToolError& e) {
        printError(e.what());
        return e.exitCode();
    }
    std::FILE* raw = std::fopen(temp->path().c_str(), "wb");
    if (raw == nullptr) {
        printError(args.raw + ": cannot write: " + std::strerror(errno));
        return kExitFile;
    }
    RowHandler handler = [raw](const uint8_t* row, std::size_t rowBytes, int32_t, uint32_t) -> int32_t {
        if (rowBytes != 0 && std::fwrite(row, 1, rowBytes, raw) != rowBytes) return kHostStatusWriteFailed;
        return kStatusOk;
    };
    const LoadResult result = loadRows(module, input, bitmap, described ? info.pageNumber : requested, handler);
    const bool written = std::fclose(raw) == 0;
    if (!written) {
        printError(args.raw + ": cannot write: " + std::strerror(errno));
        return kExitFile;
    }
    // The raw file keeps the rows delivered before a failure.
    try {
        temp->commit();
    } catch (const ToolError& e) {
        printError(e.what());
        return e.exitCode();
    }
    // A page of its own is shown by the host's number.
    const int32_t shownPage = page.hostPage() != 0 ? page.hostPage() : result.pageNumber;
    if (args.json) {
        Json j{{"status", result.status},
               {"pageNumber", shownPage},
               {"rows", result.rows},
               {"orientation", result.bitmap.orientation},
               {"colorOrder", result.bitmap.colorOrder}};
        std::cout << j.dump() << '\n';
    } else if (result.status == kStatusOk) {
        std::cout << prepared.name() << ": page " << shownPage << ", " << result.rows << " rows of "
                  << bitmap.width << " pixels at " << bitmap.bitsPerPixel << " bits written to " << args.raw
                  << " (orientation " << result.bitmap.orientation << ", colour order " << result.bitmap.colorOrder
                  << ")\n";
    }
    if (result.status != kStatusOk) {
        // Also with --json: the object's keys are fixed, so the message goes
        // to standard error.
        printError(input.name() + ": " + describeStatus(result.status, input.kernelPath(), Direction::Reading) + "; " +
                   std::to_string(result.rows) + " rows written to " + args.raw);
        return kExitFilter;
    }
    return kExitOk;
}

int runConvert(const Module& module, const ConvertArgs& args, MemoryBudget& budget)
{
    if (!args.outDir.empty()) {
        if (args.files.empty()) {
            printError("convert --out-dir needs at least one input file");
            return kExitUsage;
        }
        return runBatch(module, args, budget);
    }
    if (args.jobs) {
        printError("--jobs applies only to a batch (--out-dir DIR FILES...)");
        return kExitUsage;
    }
    if (args.files.size() != 2) {
        printError("convert needs IN and OUT, or --out-dir DIR and the input files");
        return kExitUsage;
    }
    int exitCode = kExitOk;
    const auto failures = convertOne(module, args.files[0], args.files[1], args, budget, exitCode);
    for (const auto& f : failures) printError(f);
    return failures.empty() ? kExitOk : exitCode;
}

} // namespace fitstool
