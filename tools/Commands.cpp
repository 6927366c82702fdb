#include "tools/Commands.hpp"

#include "host/filter.h"
#include "tools/Errors.hpp"
#include "tools/FitsHost.hpp"
#include "tools/Image.hpp"
#include "tools/PictureFormats.hpp"
#include "tools/Prepare.hpp"
#include "tools/Snapshot.hpp"
#include "tools/Status.hpp"
#include "tools/TempOutput.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

namespace fitstool {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void printError(const std::string& message) {
    std::cerr << "fitsfilter: " << escapeControls(message) << '\n';
}

void printNote(const CommonArgs& common, const std::string& message) {
    if (!common.quiet) std::cerr << "fitsfilter: note: " << escapeControls(message) << '\n';
}

// The exit code of a failure: a filter status that means a file problem
// (an input that cannot be opened, an output that cannot be written) is one
// whoever found it.
int exitCodeOf(const ToolError& e) {
    return e.exitCode() == kExitFilter ? exitCodeForStatus(e.status()) : e.exitCode();
}

unsigned defaultJobs() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs work(i) for every i below count on up to `threads` threads; work
// must not throw.
template <typename Work>
void forEachParallel(std::size_t count, unsigned threads, Work work) {
    const auto used =
        static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1)));
    if (used == 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < used; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) work(i);
        });
    }
}

// The progress of work in many parts on a terminal: "[done/total] name" on
// one line of standard error, first drawn once the work has taken a second
// and redrawn as parts finish. Lines printed through it clear it first.
class Progress {
public:
    Progress(std::size_t total, const CommonArgs& common)
        : total_(total), enabled_(!common.quiet && total > 0 && ::isatty(STDERR_FILENO) != 0) {
        if (enabled_) ticker_ = std::jthread([this](std::stop_token stop) { showAfterASecond(stop); });
    }
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void partDone(const std::string& name) {
        std::lock_guard hold(lock_);
        ++done_;
        last_ = name;
        draw();
    }
    void printError(const std::string& message) {
        std::lock_guard hold(lock_);
        clear();
        fitstool::printError(message);
        draw();
    }
    // Clears the line for good.
    void finish() {
        if (ticker_.joinable()) {
            ticker_.request_stop();
            ticker_.join();
        }
        std::lock_guard hold(lock_);
        clear();
        shown_ = false;
    }

private:
    void showAfterASecond(std::stop_token stop) {
        std::unique_lock hold(lock_);
        if (!wake_.wait_for(hold, stop, std::chrono::seconds(1), [] { return false; }) &&
            !stop.stop_requested()) {
            shown_ = true;
            draw();
        }
    }
    void draw() {
        if (!shown_) return;
        std::cerr << "\r\033[K[" << done_ << "/" << total_ << "] " << escapeControls(last_) << std::flush;
        visible_ = true;
    }
    void clear() {
        if (visible_) std::cerr << "\r\033[K" << std::flush;
        visible_ = false;
    }

    std::size_t total_;
    bool enabled_;
    std::mutex lock_;
    std::condition_variable_any wake_;
    std::size_t done_ = 0;
    std::string last_;
    bool shown_ = false;
    bool visible_ = false;
    std::jthread ticker_;
};

const char* depthWords(int32_t bits) {
    switch (bits) {
        case 8: return "8-bit unsigned samples";
        case 16: return "16-bit samples, delivered as unsigned";
        case 32: return "32-bit samples, delivered as grey levels 0-255";
        default: return "no usable BITPIX";
    }
}

Json infoJson(const PageInfo& p) {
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

// infoJson with whether the page can be loaded, and why not when it cannot.
Json describedJson(const PageInfo& p) {
    Json j = infoJson(p);
    const std::string problem = bitmapProblem(p.info);
    j["loadable"] = problem.empty();
    if (!problem.empty()) j["notLoadable"] = problem;
    return j;
}

// `origin`: where the program found a page of its own, empty for the filter's.
void printPage(const PageInfo& p, const std::string& origin = {}) {
    std::cout << "  page " << p.info.pageNumber << (origin.empty() ? "" : " (" + escapeControls(origin) + ")")
              << ": " << p.info.width << " x " << p.info.height << ", " << p.info.bitsPerPixel
              << " bits per pixel (" << depthWords(p.info.bitsPerPixel) << "), " << p.info.byteSize
              << " bytes as a bitmap, colour order " << p.info.colorOrder << ", orientation "
              << p.info.orientation << (p.info.orientation == kOrientationFileOrder ? " (file order)" : "");
    if (const std::string problem = bitmapProblem(p.info); !problem.empty()) {
        std::cout << "; not loadable: " << problem;
    }
    std::cout << '\n';
}

std::string infoError(const PageInfo& p, const std::string& path) {
    return describeStatus(p.status, path, Direction::Reading);
}

// OUT with "-N" before its extension: the name of page N of --all-pages.
std::string pageFileName(const std::string& out, int32_t page) {
    fs::path p(out);
    fs::path name = p.stem();
    name += "-" + std::to_string(page);
    name += p.extension();
    return (p.parent_path() / name).string();
}

bool isPicture(FileKind k) {
    return k == FileKind::Png || k == FileKind::Pgm || k == FileKind::Ppm || k == FileKind::Pam;
}

// The stretch and thumbnail of the command line; throws ToolError
// (kExitUsage) when they make no sense.
ViewOptions viewOptions(const ConvertArgs& args) {
    ViewOptions view;
    if (!args.stretch.empty()) {
        if (std::string why = parseStretch(args.stretch, view.stretch); !why.empty()) {
            throw ToolError(kExitUsage, why);
        }
    }
    if (!args.clip.empty()) {
        if (view.stretch.interval != Interval::Percentile) {
            throw ToolError(kExitUsage, "--clip applies only to --stretch percentile");
        }
        if (std::string why = parseClip(args.clip, view.stretch); !why.empty())
            throw ToolError(kExitUsage, why);
    }
    if (args.thumbnail) view.size = Size{*args.thumbnail, *args.thumbnail};
    // A batch already keeps every core busy with its files.
    if (!args.outDir.empty()) view.threads = 1;
    return view;
}

// The kind of an input: "-" (standard input) is FITS unless the output is,
// in which case it is a picture whose kind its first bytes tell.
FileKind inputKind(const std::string& in, FileKind outKind) {
    if (in != "-") {
        const FileKind kind = kindOf(in);
        // x.fits.gz, x.fits.fz, ...: FITS by content.
        return kind == FileKind::Unknown && looksLikeFits(in) ? FileKind::Fits : kind;
    }
    return outKind == FileKind::Fits ? FileKind::Png : FileKind::Fits;
}

// The identity of standard input or output (`fd`) when it is a regular
// file: a pipe or a terminal is no file that a run could replace.
std::optional<FileId> standardFileId(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The inputs of a run, by identity: no output may replace one of them. "-"
// is standard input among the inputs and standard output among the
// outputs, each the file the shell opened for it (convert - x < x, or
// convert x - >> x).
class Inputs {
public:
    explicit Inputs(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            const auto id = name == "-" ? standardFileId(STDIN_FILENO) : fileIdOf(name);
            if (id) ids_.emplace_back(*id, name == "-" ? std::string("standard input") : name);
        }
    }
    // The input that `out` names, or nullptr.
    [[nodiscard]] const std::string* find(const std::string& out) const {
        const auto id = out == "-" ? standardFileId(STDOUT_FILENO) : fileIdOf(out);
        if (!id) return nullptr;
        for (const auto& [inputId, name] : ids_) {
            if (inputId == *id) return &name;
        }
        return nullptr;
    }
    void refuseAsOutput(const std::string& out) const {
        const std::string* in = find(out);
        if (in == nullptr) return;
        if (out == "-") {
            throw StandardOutputIsAnInput(
                kExitUsage, "standard output: is the input " + *in + " of this run; it was left as it was");
        }
        throw ToolError(kExitUsage, out + ": is the input " + *in + " of this run; it was left as it was");
    }

private:
    std::vector<std::pair<FileId, std::string>> ids_;
};

// Runs `write`, which writes into `temp`; a failure names the user's
// output, never the temporary file.
template <typename Write>
void writeInto(const TempOutput& temp, Write write) {
    try {
        write();
    } catch (const BudgetContention&) {
        throw;  // the batch runs the job again; the message is not shown
    } catch (const ToolError& e) {
        std::string message = e.what();
        if (temp.path() != temp.target()) {
            for (std::size_t at; (at = message.find(temp.path())) != std::string::npos;) {
                message.replace(at, temp.path().size(), temp.target());
            }
        }
        throw ToolError(e.exitCode(), message, e.status());
    }
}

template <typename Write>
void writeAndCommit(TempOutput& temp, Write write) {
    writeInto(temp, write);
    temp.commit();
}

// Writes one prepared page as a picture; returns the page written (the
// filter clamps the page asked for, the program its own pages). PGM, PPM
// and PAM of the page as the filter gives it are written row by row at
// their places as the rows are delivered, so that no bitmap of the page is
// made (standard output and devices get them through a spooled file); a
// view, and PNG's strips, need the whole picture.
int32_t writePage(const Module& module, const PreparedPage& in, const std::string& out, FileKind kind,
                  const Inputs& inputs, const ViewOptions& view, const WriteOptions& options) {
    inputs.refuseAsOutput(out);
    int32_t pageNumber = 0;
    auto written = [&] { return in.hostPage() != 0 ? in.hostPage() : pageNumber; };
    if (!view.active() && (kind == FileKind::Pgm || kind == FileKind::Ppm || kind == FileKind::Pam)) {
        TempOutput temp(out, TempOutput::Writer::RegularFile);
        writeAndCommit(temp, [&] {
            pnm::RowWriter writer(temp.path(), kind);
            streamPicture(module, in.snapshot(), in.filterPage(), pageNumber, writer);
            writer.finish();
        });
        return written();
    }
    Image image = loadPicture(module, in.snapshot(), in.filterPage(), pageNumber);
    if (view.active()) {
        ViewOptions sized = view;
        if (view.size) sized.size = thumbnailSize(image.width, image.height, view.size->width);
        image = viewOf(std::move(image), sized, &in.snapshot().budget(), in.snapshot().name());
    }
    TempOutput temp(out);
    writeAndCommit(temp, [&] { writePicture(image, temp.path(), kind, options); });
    return written();
}

// The encoder's threads: a single conversion uses --jobs of them (every
// core by default). A large file of a batch may use every core: the
// encoder shares the cores among the encodes running at once, so that the
// strips of a large file go to the cores the others leave idle.
WriteOptions writeOptionsFor(const ConvertArgs& args) {
    WriteOptions options;
    options.pngLevel = args.pngLevel;
    options.besideOthers = !args.outDir.empty() || args.allPages;
    options.threads = options.besideOthers ? 0 : static_cast<unsigned>(args.jobs.value_or(0));
    return options;
}

// "IN: page N: what", from a message that may already name IN or the page.
std::string pageMessage(const std::string& in, int32_t page, const std::string& message) {
    const std::string prefix = in + ": ";
    const std::string pagePrefix = prefix + "page " + std::to_string(page);
    if (message.rfind(pagePrefix, 0) == 0) return message;
    const std::string rest = message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
    return pagePrefix + ": " + rest;
}

struct Outcome {
    std::vector<std::string> failures;  // empty: success
    int exitCode = kExitOk;             // of the first failure

    void fail(const ToolError& e) {
        if (failures.empty()) exitCode = exitCodeOf(e);
        failures.emplace_back(e.what());
    }
};

// How the pages of --all-pages are converted: a single conversion spreads
// them over --jobs and shows their progress; a batch, whose files already
// run at once, converts them one after the other.
struct PageWork {
    unsigned jobs = 1;
    bool progress = false;
};

// Threads for the pages of `input` that can never wait on the budget: a
// page takes at most PreparedInput::pageMemory() (for a page of the
// filter's, its bitmap and the filter's page buffer, neither larger than
// the data the input holds), and the input itself, held by the calling
// thread, is given back only at the end, so a page thread waiting for
// memory would wait for good.
unsigned pageThreads(const PreparedInput& input, MemoryBudget& budget, unsigned wanted) {
    const std::uint64_t perPage = std::max<std::uint64_t>(input.pageMemory(), 1);
    const std::uint64_t used = budget.inUse();
    const std::uint64_t room = used < budget.limit() ? budget.limit() - used : 0;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(room / perPage, 1, wanted));
}

// Every page of `in`, as OUT-1, OUT-2, ...
void convertAllPages(const Module& module, const PreparedInput& in, const std::string& out, FileKind outKind,
                     const ConvertArgs& args, MemoryBudget& budget, const Inputs& inputs,
                     const ViewOptions& view, PageWork work, Outcome& outcome) {
    const std::string& name = in.name();
    int32_t total = in.pageCount();
    if (in.whole()) {
        const PreparedPage whole = in.page(1, PreparedInput::Detail::Full);
        const PageInfo first = queryInfo(module, whole.snapshot(), 1);
        if (first.status != kStatusOk) {
            throw ToolError(exitCodeForStatus(first.status),
                            name + ": " + infoError(first, whole.snapshot().kernelPath()), first.status);
        }
        total = first.info.totalPages;
    }
    const auto pages = static_cast<std::size_t>(std::max(total, 1));
    std::vector<std::optional<ToolError>> failed(pages);
    CommonArgs shown = args.common;
    shown.quiet = shown.quiet || !work.progress;
    Progress progress(pages, shown);
    const unsigned threads = work.jobs > 1 ? pageThreads(in, budget, work.jobs) : 1;
    // Pages converted at once already keep the cores busy.
    ViewOptions pageView = view;
    if (threads > 1) pageView.threads = 1;
    forEachParallel(pages, threads, [&](std::size_t i) {
        const auto page = static_cast<int32_t>(i + 1);
        try {
            (void)writePage(module, in.page(page, PreparedInput::Detail::Full), pageFileName(out, page),
                            outKind, inputs, pageView, writeOptionsFor(args));
        } catch (const BudgetContention& e) {
            if (threads == 1) throw;  // the batch runs the whole job again once memory is released
            failed[i].emplace(kExitFile, pageMessage(name, page, e.what()), kHostStatusNoMemory);
        } catch (const ToolError& e) {
            failed[i].emplace(e.exitCode(), pageMessage(name, page, e.what()), e.status());
        } catch (const std::exception& e) {
            failed[i].emplace(kExitFile, pageMessage(name, page, e.what()));
        }
        progress.partDone(name + " page " + std::to_string(page));
    });
    progress.finish();
    for (const auto& f : failed) {
        if (f) outcome.fail(*f);
    }
}

// The message of the exception being handled, as the failure of `in`:
// for use in a catch block.
std::string failureOf(const std::string& in) {
    try {
        throw;
    } catch (const ToolError& e) {
        const std::string what = e.what();
        return what.rfind(in + ": ", 0) == 0 ? what : in + ": " + what;
    } catch (const std::bad_alloc&) {
        return in + ": out of memory";
    } catch (const std::exception& e) {
        return in + ": " + e.what();
    } catch (...) {
        return in + ": the conversion failed";
    }
}

// Converts one IN to OUT (or to OUT-1, OUT-2, ... with --all-pages). Throws
// BudgetContention when memory the other jobs of a batch hold is what it
// lacks.
Outcome convertOne(const Module& module, const std::string& in, const std::string& out, FileKind outKind,
                   const ConvertArgs& args, MemoryBudget& budget, const Inputs& inputs, PageWork pageWork) {
    Outcome outcome;
    const FileKind inKind = inputKind(in, outKind);
    try {
        const ViewOptions view = viewOptions(args);
        if (inKind == FileKind::Fits && isPicture(outKind)) {
            if (args.bits) throw ToolError(kExitUsage, "--bits applies only when the output is FITS");
            const PreparedInput input(in, budget, args.asIs);
            if (args.allPages) {
                convertAllPages(module, input, out, outKind, args, budget, inputs, view, pageWork, outcome);
                return outcome;
            }
            const int32_t asked = args.page.value_or(1);
            const int32_t written = writePage(module, input.page(asked, PreparedInput::Detail::Full), out,
                                              outKind, inputs, view, writeOptionsFor(args));
            if (args.page && written != asked) {
                printNote(args.common, in + ": there is no page " + std::to_string(asked) + "; page " +
                                           std::to_string(written) + " was written to " + out);
            }
        } else if (isPicture(inKind) && outKind == FileKind::Fits) {
            if (args.page || args.allPages) {
                throw ToolError(kExitUsage, "--page and --all-pages apply only when the input is FITS");
            }
            if (view.active()) {
                throw ToolError(kExitUsage,
                                "--stretch and --thumbnail make pictures for viewing (8-bit with "
                                "--stretch) and apply only when the output is PNG, PGM, PPM or PAM; "
                                "a FITS output keeps the picture's data at 8 or 16 bits");
            }
            inputs.refuseAsOutput(out);
            const Image image = readPicture(in, budget);
            const int bits = args.bits.value_or(defaultSaveDepth(image));
            if (std::string why = checkSaveDepth(image, bits); !why.empty()) {
                throw ToolError(kExitUsage, in + ": " + why);
            }
            TempOutput temp(out, TempOutput::Writer::RegularFile);
            writeAndCommit(temp, [&] {
                const int32_t status = savePicture(module, image, bits, temp.path());
                if (status != kStatusOk) {
                    throw ToolError(exitCodeForStatus(status),
                                    out + ": " + describeStatus(status, out, Direction::Writing), status);
                }
            });
        } else {
            throw ToolError(kExitUsage,
                            "cannot convert " + in + " (" + kindName(inKind) + ") to " + out + " (" +
                                kindName(outKind) +
                                "): convert reads FITS (.fits, .fit, .fts) and writes PNG, PGM, PPM "
                                "or PAM, or reads PNG, PGM, PPM or PAM and writes FITS");
        }
    } catch (const BudgetContention&) {
        throw;  // the batch runs the job again once memory is released
    } catch (const ToolError& e) {
        outcome.fail(e);
    } catch (const std::bad_alloc&) {
        outcome.fail(ToolError(kExitFile, in + ": out of memory", kHostStatusNoMemory));
    } catch (...) {
        // A file system error or anything else: this file fails, a batch
        // goes on with the others.
        outcome.fail(ToolError(kExitFile, failureOf(in)));
    }
    return outcome;
}

FileKind formatKind(const std::string& format) { return kindOf("x." + format); }

int runBatch(const Module& module, const ConvertArgs& args, MemoryBudget& budget) {
    const FileKind pictureKind = formatKind(args.format.value_or("png"));
    if (!isPicture(pictureKind)) {
        throw ToolError(kExitUsage,
                        "in a batch, --format names the picture format FITS files become: png, pgm, "
                        "ppm or pam");
    }
    if (args.outDir == "-")
        throw ToolError(kExitUsage, "--out-dir needs a folder; a batch cannot write to -");
    std::error_code ec;
    fs::create_directories(args.outDir, ec);
    if (!fs::is_directory(args.outDir, ec)) {
        throw ToolError(kExitFile, args.outDir + ": not a folder the tool can write into");
    }
    // Each input's output, and the failure of an input that fails before
    // its conversion starts (its output collides with another's, or cannot
    // be named).
    struct Job {
        std::string in;
        std::string out;
        std::string failure;
    };
    const Inputs inputs(args.files);
    std::vector<Job> jobs;
    std::map<std::string, std::string> taken;
    std::vector<std::string> overwrites;
    for (const auto& in : args.files) {
        Job job{in, {}, {}};
        try {
            const FileKind k = inputKind(in, FileKind::Unknown);
            fs::path name = k == FileKind::Fits ? fs::path(outputStem(in)) : fs::path(in).stem();
            name += k == FileKind::Fits ? "." + args.format.value_or("png") : std::string(".fits");
            job.out = (fs::path(args.outDir) / name).string();
            if (auto [it, fresh] = taken.emplace(job.out, in); !fresh) {
                job.failure = in + ": its output " + job.out + " is also the output of " + it->second;
            }
            if (const std::string* input = inputs.find(job.out)) {
                overwrites.push_back(in + ": its output " + job.out + " is the input " + *input);
            }
        } catch (...) {
            job.failure = failureOf(in);
        }
        jobs.push_back(std::move(job));
    }
    // The summary goes to standard output.
    if (const std::string* input = inputs.find("-")) {
        overwrites.push_back("standard output: is the input " + *input +
                             " of this run; it was left as it was");
    }
    // Nothing is written when a conversion would replace an input.
    if (!overwrites.empty()) {
        for (std::size_t i = 1; i < overwrites.size(); ++i) printError(overwrites[i - 1]);
        throw ToolError(kExitUsage, overwrites.back() + "; nothing was converted");
    }

    Progress progress(jobs.size(), args.common);
    std::atomic<std::size_t> failed{0};
    // Whatever a job throws is that file's failure: the other files go on,
    // and no exception may leave a thread of the pool (which would end the
    // process with temporary files in place).
    forEachParallel(jobs.size(), args.jobs ? static_cast<unsigned>(*args.jobs) : defaultJobs(),
                    [&](std::size_t i) {
                        const Job& job = jobs[i];
                        bool converted = false;
                        try {
                            if (!job.failure.empty()) {
                                progress.printError(job.failure);
                            } else {
                                Outcome outcome;
                                // A job refused memory only because the others hold it
                                // starts again once they have released some.
                                for (bool again = true; again;) {
                                    try {
                                        outcome = convertOne(module, job.in, job.out, kindOf(job.out), args,
                                                             budget, inputs, PageWork{});
                                        again = false;
                                    } catch (const BudgetContention& e) {
                                        budget.awaitRelease(e.othersInUse());
                                    }
                                }
                                converted = outcome.failures.empty();
                                for (const auto& f : outcome.failures) progress.printError(f);
                            }
                        } catch (...) {
                            converted = false;
                            try {
                                progress.printError(failureOf(job.in));
                            } catch (...) {
                                std::fputs("fitsfilter: a file of the batch failed\n", stderr);
                            }
                        }
                        if (!converted) ++failed;
                        try {
                            progress.partDone(job.in);
                        } catch (...) {
                            // The progress line only misses a name.
                        }
                    });
    progress.finish();
    std::cout << "converted " << (jobs.size() - failed) << " of " << jobs.size() << " files";
    if (failed != 0) std::cout << "; " << failed << " failed";
    std::cout << '\n';
    return failed == 0 ? kExitOk : kExitBatch;
}

// info for an input shown as the program's pages: each page is described
// by the filter from its own file; a refused page does not hide the others.
int infoHostPages(const Module& module, const PreparedInput& input, const InfoArgs& args) {
    const int32_t pages = input.pageCount();
    // A page's description, or the message and exit code of its refusal.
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
                d.exitCode = exitCodeForStatus(d.info.status);
            }
        } catch (const ToolError& e) {
            d.info.status = e.status() != 0 ? e.status() : hostStatusFor(e.exitCode());
            d.error = e.what();
            d.exitCode = exitCodeOf(e);
        } catch (const std::exception& e) {
            d.info.status = kHostStatusFile;
            d.error = input.name() + ": page " + std::to_string(n) + ": " + e.what();
            d.exitCode = kExitFile;
        }
        return d;
    };
    auto show = [&](const Described& d, int32_t n, int& exitCode) {
        if (!d.error.empty()) {
            printError(d.error);
            if (exitCode == kExitOk) exitCode = d.exitCode;
            return;
        }
        printPage(d.info, input.origin(n));
    };
    if (args.json) {
        const int32_t n = std::clamp(args.page.value_or(1), 1, pages);
        const Described d = describe(n);
        if (!d.error.empty()) {
            std::cout << Json{{"status", d.info.status}, {"error", d.error}}.dump() << '\n';
            return d.exitCode;
        }
        Json j = describedJson(d.info);
        j["source"] = input.source(n);
        j["origin"] = input.origin(n);
        std::cout << j.dump() << '\n';
        return kExitOk;
    }
    std::cout << escapeControls(input.name()) << ": FITS, " << pages << (pages == 1 ? " page" : " pages")
              << " of images found by the program in the file (--as-is: the filter's own view)\n";
    int exitCode = kExitOk;
    if (args.page) {
        const int32_t n = std::clamp(*args.page, 1, pages);
        if (n != *args.page) {
            std::cout << "  (page " << *args.page << " asked for; the file has pages 1 to " << pages << ")\n";
        }
        show(describe(n), n, exitCode);
        return exitCode;
    }
    const int32_t listed = args.allPages ? pages : std::min(pages, kInfoPagesListed);
    std::vector<Described> described(static_cast<std::size_t>(listed));
    forEachParallel(described.size(), args.jobs ? static_cast<unsigned>(*args.jobs) : defaultJobs(),
                    [&](std::size_t i) { described[i] = describe(static_cast<int32_t>(i + 1)); });
    for (std::size_t i = 0; i < described.size(); ++i)
        show(described[i], static_cast<int32_t>(i + 1), exitCode);
    if (listed < pages) {
        std::cout << "  ... and " << (pages - listed) << " more pages (pages " << (listed + 1) << " to "
                  << pages << "); list them all with --all-pages, or one with --page N\n";
    }
    return exitCode;
}

}  // namespace

int runInfo(const Module& module, const InfoArgs& args, MemoryBudget& budget) {
    if (args.jobs && !args.allPages)
        throw ToolError(kExitUsage, "--jobs applies to info only with --all-pages");
    // The listing goes to standard output: never onto the input.
    Inputs({args.file}).refuseAsOutput("-");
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
        return exitCodeForStatus(first.status);
    }
    if (args.json) {
        Json j = describedJson(first);
        j["source"] = whole.source();
        std::cout << j.dump() << '\n';
        return kExitOk;
    }
    const int32_t pages = first.info.totalPages;
    std::cout << escapeControls(input.name()) << ": FITS (format code " << first.info.formatCode << "), "
              << pages << (pages == 1 ? " page" : " pages");
    if (whole.source() != "as-is") std::cout << ", expanded from " << whole.source();
    std::cout << '\n';
    if (args.page) {
        if (first.pageNumber != *args.page) {
            std::cout << "  (page " << *args.page << " asked for; the file has pages 1 to " << pages << ")\n";
        }
        printPage(first);
        return kExitOk;
    }
    // Each description walks the file from its start to the page: a long
    // listing is spread over threads, and by default stops at a hundred.
    const int32_t listed = args.allPages ? pages : std::min(pages, kInfoPagesListed);
    std::vector<PageInfo> described(static_cast<std::size_t>(std::max(listed, 1)));
    described[0] = first;
    forEachParallel(
        described.size() - 1, args.jobs ? static_cast<unsigned>(*args.jobs) : defaultJobs(),
        [&](std::size_t i) { described[i + 1] = queryInfo(module, input, static_cast<int32_t>(i + 2)); });
    for (std::size_t i = 0; i < described.size(); ++i) {
        const PageInfo& p = described[i];
        if (p.status != kStatusOk) {
            printError(input.name() + ": page " + std::to_string(i + 1) + ": " +
                       infoError(p, input.kernelPath()));
            return exitCodeForStatus(p.status);
        }
        printPage(p);
    }
    if (listed < pages) {
        std::cout << "  ... and " << (pages - listed) << " more pages (pages " << (listed + 1) << " to "
                  << pages << "); list them all with --all-pages, or one with --page N\n";
    }
    return kExitOk;
}

int runLoad(const Module& module, const LoadArgs& args, MemoryBudget& budget) {
    if (args.json && args.raw == "-") {
        throw ToolError(kExitUsage,
                        "--json and --raw - would both write to standard output; give --raw a file");
    }
    // The rows, or the report, go to standard output.
    const Inputs inputs({args.file});
    inputs.refuseAsOutput(args.raw);
    inputs.refuseAsOutput("-");
    const PreparedInput prepared(args.file, budget, args.asIs);
    const PreparedPage page = prepared.page(args.page.value_or(1), PreparedInput::Detail::Full);
    const Snapshot& input = page.snapshot();
    const int32_t requested = page.filterPage();
    const PageInfo info = queryInfo(module, input, requested);
    // A refused file is still handed to the loader, with an empty 8-bit
    // bitmap, so that the status reported is always the loader's own.
    const bool described = info.status == kStatusOk;
    const BitmapDescriptor bitmap =
        described ? bitmapFor(info.info, input.name() + ": page " + std::to_string(info.info.pageNumber))
                  : BitmapDescriptor{0, 0, 8, 0, 0};

    TempOutput temp(args.raw);
    File raw;
    writeInto(temp, [&] { raw = openFile(temp.path(), "wb"); });
    int writeError = 0;
    RowHandler handler = [&](const uint8_t* row, std::size_t rowBytes, int32_t, uint32_t) -> int32_t {
        if (rowBytes != 0 && std::fwrite(row, 1, rowBytes, raw.get()) != rowBytes) {
            writeError = errno;
            return kHostStatusWriteFailed;
        }
        return kStatusOk;
    };
    const LoadResult result =
        loadRows(module, input, bitmap, described ? info.pageNumber : requested, handler);
    // Closed here rather than by its owner: a failing close is a failed write.
    if (std::fclose(raw.release()) != 0 && writeError == 0) writeError = errno;
    const std::string rawName = args.raw == "-" ? std::string("standard output") : args.raw;
    if (writeError != 0) {
        throw ToolError(kExitFile, rawName + ": cannot write: " + std::strerror(writeError),
                        kHostStatusWriteFailed);
    }
    // The raw file is the record of what was delivered, also before a
    // failure; a load that delivered nothing and failed leaves it alone.
    const bool delivered = result.status == kStatusOk || result.rows > 0;
    if (delivered) temp.commit();

    // A page of its own is shown by the program's number.
    const int32_t shownPage = page.hostPage() != 0 ? page.hostPage() : result.pageNumber;
    if (args.json) {
        Json j{{"status", result.status},
               {"pageNumber", shownPage},
               {"rows", result.rows},
               {"orientation", result.bitmap.orientation},
               {"colorOrder", result.bitmap.colorOrder}};
        std::cout << j.dump() << '\n';
    } else if (result.status == kStatusOk) {
        if (args.page && shownPage != *args.page) {
            printNote(args.common, prepared.name() + ": there is no page " + std::to_string(*args.page) +
                                       "; page " + std::to_string(shownPage) + " was loaded");
        }
        std::ostringstream line;
        line << prepared.name() << ": page " << shownPage << ", " << result.rows << " rows of "
             << bitmap.width << " pixels at " << bitmap.bitsPerPixel << " bits written to " << rawName
             << " (orientation " << result.bitmap.orientation << ", colour order " << result.bitmap.colorOrder
             << ")";
        // The rows own standard output when they go there.
        if (args.raw == "-") {
            printNote(args.common, line.str());
        } else {
            std::cout << escapeControls(line.str()) << '\n';
        }
    }
    if (result.status != kStatusOk) {
        // Also with --json: the object's keys are fixed, so the message goes
        // to standard error.
        printError(input.name() + ": " +
                   describeStatus(result.status, input.kernelPath(), Direction::Reading) + "; " +
                   (delivered ? std::to_string(result.rows) + " rows written to " + rawName
                              : "nothing written to " + rawName));
        return exitCodeForStatus(result.status);
    }
    return kExitOk;
}

int runConvert(const Module& module, const ConvertArgs& args, MemoryBudget& budget) {
    (void)viewOptions(args);  // refuses a stretch or thumbnail that makes no sense before any work
    if (!args.outDir.empty()) {
        if (args.files.empty())
            throw ToolError(kExitUsage, "convert --out-dir needs at least one input file");
        return runBatch(module, args, budget);
    }
    if (args.files.size() != 2) {
        throw ToolError(kExitUsage, "convert needs IN and OUT, or --out-dir DIR and the input files");
    }
    const std::string& in = args.files[0];
    const std::string& out = args.files[1];
    const FileKind outKind = args.format ? formatKind(*args.format) : kindOf(out);
    // For one page, --jobs is the PNG encoder's threads.
    if (args.jobs && !args.allPages && outKind != FileKind::Png) {
        throw ToolError(
            kExitUsage,
            "--jobs applies only to a batch (--out-dir DIR FILES...), to --all-pages or to a PNG output");
    }
    if (out == "-" && !args.format) {
        throw ToolError(kExitUsage,
                        "writing to standard output (-) needs --format png, pgm, ppm, pam or fits");
    }
    if (out == "-" && args.allPages) {
        throw ToolError(kExitUsage,
                        "--all-pages writes one file per page; it cannot write to standard output");
    }
    const PageWork pages{args.jobs ? static_cast<unsigned>(*args.jobs) : defaultJobs(), true};
    Outcome outcome = convertOne(module, in, out, outKind, args, budget, Inputs({in}), pages);
    for (const auto& f : outcome.failures) printError(f);
    return outcome.failures.empty() ? kExitOk : outcome.exitCode;
}

}  // namespace fitstool
