// convert: one input to one output, a FITS file's pages to pictures
// (--all-pages), or a picture to FITS; a batch (--out-dir) is Batch.cpp's.
#include "cli/Convert.hpp"
#include "cli/ConvertPage.hpp"
#include "cli/Progress.hpp"
#include "cli/Reports.hpp"
#include "fitshost/base/WorkerPool.hpp"
#include "fitshost/module/EntryPoints.hpp"
#include "fitshost/module/Statuses.hpp"
#include "fitshost/pictures/PictureFormats.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>

namespace fitscli {

using namespace fitshost;

// Adds a failure to the list. The exit code comes from the first one added and later failures
// leave it alone, so the order in which callers report failures decides the status the program
// ends with.
void Outcome::fail(const ToolError& e) {
    if (failures.empty()) exitCode = exitCodeOf(e);
    failures.emplace_back(e.what());
}

// Turns the command line's view arguments into ViewOptions and throws a usage error for a value it
// cannot accept. It touches no file, so runConvert can call it once just for its checks, and both
// conversion directions call it again for the result.
ViewOptions viewOptions(const ConvertArgs& args) {
    ViewOptions view;
    if (!args.stretch.empty()) {
        // The parsers return the reason for a refusal; an empty string means the value was
        // accepted and stored in view.stretch.
        if (std::string why = parseStretch(args.stretch, view.stretch); !why.empty()) {
            throw ToolError(kExitUsage, why);
        }
    }
    if (!args.clip.empty()) {
        // This must come after --stretch is parsed, because the interval tested here is the one
        // that parse left in view.stretch.
        if (view.stretch.interval != Interval::Percentile) {
            throw ToolError(kExitUsage, "--clip applies only to --stretch percentile");
        }
        if (std::string why = parseClip(args.clip, view.stretch); !why.empty())
            throw ToolError(kExitUsage, why);
    }
    view.longerSide = args.thumbnail;
    if (args.plane) {
        // Planes are counted from 1 on the command line and from 0 in the view: --plane 3 becomes
        // index 2. Without this check, 0 would become -1 and the cast would wrap it to a huge
        // index.
        if (*args.plane < 1) throw ToolError(kExitUsage, "--plane counts planes from 1");
        view.plane = static_cast<std::uint64_t>(*args.plane - 1);
    }
    if (!args.stretchPlanes.empty()) {
        if (args.stretchPlanes == "linked") {
            view.planes = PlaneStretch::Linked;
        } else if (args.stretchPlanes == "separate") {
            view.planes = PlaneStretch::Separate;
        } else {
            throw ToolError(kExitUsage, "--stretch-planes is linked or separate, not " + args.stretchPlanes);
        }
    }
    if (!args.debayer.empty()) {
        const std::optional<Debayer> debayer = parseDebayer(args.debayer);
        if (!debayer) {
            throw ToolError(kExitUsage,
                            "--debayer is auto, none, RGGB, BGGR, GRBG or GBRG, not " + args.debayer);
        }
        view.debayer = *debayer;
    }
    // A batch already keeps every core busy with its files.
    if (!args.outDir.empty()) view.threads = 1;
    return view;
}

// Builds a made-up file name, "x.png" for "png", so that --format and a file's extension are
// recognised by the same function.
FileKind formatKind(const std::string& format) { return kindOf("x." + format); }

// Call this only from inside a catch handler: the bare throw raises the exception being handled
// again to sort it by type, and with none in flight it would end the program through
// std::terminate.
std::string failureOf(const std::string& in) {
    try {
        throw;
    } catch (const ToolError& e) {
        const std::string what = e.what();
        // A ToolError may already name its input. For the input a.fits, "a.fits: bad card" stays
        // as it is and "bad card" becomes "a.fits: bad card", so the name is not printed twice.
        return what.rfind(in + ": ", 0) == 0 ? what : in + ": " + what;
    } catch (const std::bad_alloc&) {
        return in + ": out of memory";
    } catch (const std::exception& e) {
        return in + ": " + e.what();
    } catch (...) {
        return in + ": the conversion failed";
    }
}

namespace {

// Threads for the pages of `input` that can never wait on the budget: a
// page takes at most PreparedInput::pageMemory() (for a page of the
// filter's, its bitmap and the filter's page buffer, neither larger than
// the data the input holds), and the input itself, held by the calling
// thread, is given back only at the end, so a page thread waiting for
// memory would wait for good.
unsigned pageThreads(const PreparedInput& input, MemoryBudget& budget, unsigned wanted) {
    // At least 1, since this is the divisor below.
    const std::uint64_t perPage = std::max<std::uint64_t>(input.pageMemory(), 1);
    const std::uint64_t used = budget.inUse();
    // The subtraction is unsigned, so use at or above the limit is taken as no room instead of
    // wrapping to a huge number.
    const std::uint64_t room = used < budget.limit() ? budget.limit() - used : 0;
    // With a limit of 1000 MB, 400 MB in use and 150 MB a page, the room of 600 MB allows 4
    // threads even if 8 are wanted. Room for less than one page still gives 1, so the work goes on
    // in a single thread. The clamp needs wanted to be at least 1; the caller asks only when it is
    // above 1.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(room / perPage, 1, wanted));
}

// The number of pages of `in`: the program's own, or the filter's.
int32_t pageCountOf(const Module& module, const PreparedInput& in) {
    if (!in.whole()) return in.pageCount();
    // The filter reports the total along with the details of a page, so page 1 is prepared and
    // queried just to learn the count. A failed query becomes a ToolError for the whole input,
    // before a page is written.
    const PreparedPage whole = in.page(1, PreparedInput::Detail::Full);
    const PageInfo first = queryInfo(module, whole.file(), 1);
    if (first.status != kStatusOk) {
        throw ToolError(exitCodeForStatus(first.status),
                        in.name() + ": " + infoError(first, whole.file().kernelPath()), first.status);
    }
    return first.info.totalPages;
}

// Every page of `in`, as OUT-1, OUT-2, ...
void convertAllPages(const Module& module, const PreparedInput& in, const std::string& out, FileKind outKind,
                     const ConvertArgs& args, MemoryBudget& budget, const Inputs& inputs,
                     const ViewOptions& view, PageWork work, Outcome& outcome) {
    const std::string& name = in.name();
    // A count of zero or less is raised to 1: a negative one would turn into an enormous size_t,
    // and with 1 the loop still tries the first page.
    const auto pages = static_cast<std::size_t>(std::max(pageCountOf(module, in), 1));
    // One slot for each page: a thread writes only to the slot of the page it is converting, so no
    // lock is needed, and the failures can be read back in page order.
    std::vector<std::optional<ToolError>> failed(pages);
    CommonArgs shown = args.common;
    shown.quiet = shown.quiet || !work.progress;
    Progress progress(pages, shown);
    // The input is already loaded here, so the budget's use that pageThreads reads includes it.
    const unsigned threads = work.jobs > 1 ? pageThreads(in, budget, work.jobs) : 1;
    // Pages converted at once already keep the cores busy.
    ViewOptions pageView = view;
    if (threads > 1) pageView.threads = 1;
    parallelFor(pages, threads, [&](std::size_t i, unsigned) {
        const auto page = static_cast<int32_t>(i + 1);
        try {
            (void)writePage(module, in.page(page, PreparedInput::Detail::Full), pageFileName(out, page),
                            outKind, inputs, pageView, writeOptionsFor(args));
        } catch (const BudgetContention& e) {
            // With several threads, contention is recorded as the failure of this page alone and
            // the other pages go on. With one thread it leaves the loop, and convertOne passes it
            // on to its caller.
            if (threads == 1) throw;  // the batch runs the whole job again once memory is released
            failed[i].emplace(kExitFile, pageMessage(name, page, e.what()), kHostStatusNoMemory);
        } catch (const ToolError& e) {
            failed[i].emplace(e.exitCode(), pageMessage(name, page, e.what()), e.status());
        } catch (const std::exception& e) {
            failed[i].emplace(kExitFile, pageMessage(name, page, e.what()));
        }
        // Reached after a recorded failure too, so the progress still counts up to the full number
        // of pages.
        progress.partDone(name + " page " + std::to_string(page));
    });
    progress.finish();
    // Failures are reported only after the loop, lowest page first. If page 7 fails before page 3
    // does, the exit code is still that of page 3, however the threads were scheduled.
    for (const auto& f : failed) {
        if (f) outcome.fail(*f);
    }
}

// A FITS file's page (or pages) to a picture.
void convertFitsToPicture(const Module& module, const std::string& in, const std::string& out,
                          FileKind outKind, const ConvertArgs& args, MemoryBudget& budget,
                          const Inputs& inputs, PageWork pageWork, Outcome& outcome) {
    if (args.bits) throw ToolError(kExitUsage, "--bits applies only when the output is FITS");
    // The view has to be known before the input is opened: it decides whether physical values are
    // loaded and whether a colour mosaic is of interest.
    const ViewOptions view = viewOptions(args);
    const PreparedInput input(in, budget, args.asIs,
                              view.physical() ? PreparedInput::Use::LoadPhysical : PreparedInput::Use::Load,
                              view.debayer.mode != Debayer::Mode::None);
    if (args.allPages) {
        convertAllPages(module, input, out, outKind, args, budget, inputs, view, pageWork, outcome);
        return;
    }
    const int32_t asked = args.page.value_or(1);
    const int32_t written = writePage(module, input.page(asked, PreparedInput::Detail::Full), out, outKind,
                                      inputs, view, writeOptionsFor(args));
    // A page outside the file is clamped, not refused: --page 9 of a file with 4 pages writes page
    // 4 and says so. Without --page there is no request to correct, hence no note.
    if (args.page && written != asked) {
        printNote(args.common, in + ": there is no page " + std::to_string(asked) + "; page " +
                                   std::to_string(written) + " was written to " + out);
    }
}

// A picture to a FITS file, through the filter's fltSave.
void convertPictureToFits(const Module& module, const std::string& in, const std::string& out,
                          const ConvertArgs& args, MemoryBudget& budget, const Inputs& inputs) {
    if (args.page || args.allPages) {
        throw ToolError(kExitUsage, "--page and --all-pages apply only when the input is FITS");
    }
    // Here the view is built only to find out whether one was asked for.
    if (viewOptions(args).active()) {
        throw ToolError(
            kExitUsage,
            "--stretch and --thumbnail make pictures for viewing (8-bit with --stretch) and apply "
            "only when the output is PNG, PGM, PPM or PAM; a FITS output keeps the picture's data "
            "at 8 or 16 bits");
    }
    // Comes before the input is read and the temporary output is made, so a conversion onto its
    // own input stops with nothing written.
    inputs.refuseAsOutput(out);
    const Image image = readPicture(in, budget);
    // The default depth goes through the same check as one given with --bits.
    const int bits = args.bits.value_or(defaultSaveDepth(image));
    if (std::string why = checkSaveDepth(image, bits); !why.empty())
        throw ToolError(kExitUsage, in + ": " + why);
    TempOutput temp(out, TempOutput::Writer::RegularFile);
    writeAndCommit(temp, [&] {
        const int32_t status = savePicture(module, image, bits, temp.path());
        // The status must become an exception inside this lambda: writeAndCommit commits whenever
        // the lambda returns normally, so a status merely ignored would put a failed save in place
        // of the target.
        if (status != kStatusOk) {
            throw ToolError(exitCodeForStatus(status),
                            out + ": " + describeStatus(status, out, Direction::Writing), status);
        }
    });
}

}  // namespace

// Converts one input and gathers what goes wrong inside the try in the Outcome, so that a batch
// can go on to its next file. BudgetContention is the exception: it is thrown on, because the job
// is to be repeated and has not failed yet.
Outcome convertOne(const Module& module, const std::string& in, const std::string& out, FileKind outKind,
                   const ConvertArgs& args, MemoryBudget& budget, const Inputs& inputs, PageWork pageWork) {
    Outcome outcome;
    const FileKind inKind = inputKind(in, outKind);
    try {
        // Only the two crossings between FITS and pictures exist. FITS to FITS or picture to
        // picture ends in the usage error below.
        if (inKind == FileKind::Fits && isPictureKind(outKind)) {
            convertFitsToPicture(module, in, out, outKind, args, budget, inputs, pageWork, outcome);
        } else if (isPictureKind(inKind) && outKind == FileKind::Fits) {
            convertPictureToFits(module, in, out, args, budget, inputs);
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
        // Handled apart from the general case below so that the failure carries
        // kHostStatusNoMemory as its status.
        outcome.fail(ToolError(kExitFile, in + ": out of memory", kHostStatusNoMemory));
    } catch (...) {
        // A file system error or anything else: this file fails, a batch
        // goes on with the others.
        outcome.fail(ToolError(kExitFile, failureOf(in)));
    }
    return outcome;
}

// Checks the arguments, then hands over to runBatch or to a single convertOne. The usage checks
// made here throw before convertOne opens the input; failures of the conversion itself come back
// in the Outcome and are printed at the end.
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
    // An explicit --format wins over the extension of OUT, so "-" or an unusual file name can
    // still be given a kind.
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
    // Without --jobs, the pages of --all-pages may use as many threads as there are cores;
    // pageThreads lowers that to what the memory budget allows.
    const PageWork pages{args.jobs ? static_cast<unsigned>(*args.jobs) : coreCount(), true};
    Outcome outcome = convertOne(module, in, out, outKind, args, budget, Inputs({in}), pages);
    for (const auto& f : outcome.failures) printError(f);
    return outcome.failures.empty() ? kExitOk : outcome.exitCode;
}

}  // namespace fitscli
