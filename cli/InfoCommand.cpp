// info: the pages of a FITS file as the filter describes them (fltInfo),
// as text or JSON; for a file shown as the program's pages, each page
// described from its own file.
#include "cli/Commands.hpp"
#include "cli/Inputs.hpp"
#include "cli/Reports.hpp"
#include "fitshost/archive/PreparedInput.hpp"
#include "fitshost/base/WorkerPool.hpp"
#include "fitshost/module/EntryPoints.hpp"

#include <algorithm>
#include <iostream>

namespace fitscli {
namespace {

using namespace fitshost;

unsigned jobsOf(const InfoArgs& args) { return args.jobs ? static_cast<unsigned>(*args.jobs) : coreCount(); }

// The pages a listing shows: all with --all-pages, else the first hundred.
int32_t listedPages(const InfoArgs& args, int32_t pages) {
    return args.allPages ? pages : std::min(pages, kInfoPagesListed);
}

void printAskedFor(const InfoArgs& args, int32_t shown, int32_t pages) {
    if (args.page && shown != *args.page) {
        std::cout << "  (page " << *args.page << " asked for; the file has pages 1 to " << pages << ")\n";
    }
}

// A page of the program's, described, or the message and exit code of its
// refusal. A physical page is described from its cards (unit), not by the
// filter.
struct Described {
    PageInfo info;
    const FitsUnit* unit = nullptr;
    std::string error;
    int exitCode = kExitOk;
};

Described describeHostPage(const Module& module, const PreparedInput& input, int32_t n) {
    Described d;
    if (input.physical(n)) {
        d.unit = &input.unit(n);
        d.info.info.pageNumber = n;
        d.info.info.totalPages = input.pageCount();
        return d;
    }
    try {
        const PreparedPage page = input.page(n, PreparedInput::Detail::Header);
        d.info = queryPage(module, page);
        if (d.info.status == kStatusOk) {
            d.info.info.totalPages = input.pageCount();
        } else {
            d.error = page.file().name() + ": " + infoError(d.info, page.file().kernelPath());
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
}

// Prints a described page, or its refusal; a refusal's exit code becomes
// the run's when it is the first.
void show(const Described& d, const std::string& origin, int& exitCode) {
    if (d.unit != nullptr) {
        printPhysicalPage(*d.unit, d.info.info.pageNumber, origin);
        return;
    }
    if (d.error.empty()) {
        printPage(d.info, origin);
        return;
    }
    printError(d.error);
    if (exitCode == kExitOk) exitCode = d.exitCode;
}

// info for an input shown as the program's pages; a refused page does not
// hide the others.
int infoHostPages(const Module& module, const PreparedInput& input, const InfoArgs& args) {
    const int32_t pages = input.pageCount();
    const auto& notPictures = input.notPictures();
    if (args.json) {
        if (pages == 0) {
            try {
                (void)input.page(1, PreparedInput::Detail::Header);
            } catch (const ToolError& e) {
                std::cout << jsonText(failureJson(e.status(), e.what())) << '\n';
                return exitCodeOf(e);
            }
        }
        const int32_t n = std::clamp(args.page.value_or(1), 1, pages);
        const Described d = describeHostPage(module, input, n);
        if (!d.error.empty()) {
            std::cout << jsonText(failureJson(d.info.status, d.error)) << '\n';
            return d.exitCode;
        }
        Json j = d.unit != nullptr ? physicalJson(*d.unit, n, pages) : describedJson(d.info);
        j["source"] = input.source(n);
        j["origin"] = input.origin(n);
        std::cout << jsonText(j) << '\n';
        return kExitOk;
    }
    std::cout << escapeControls(input.name()) << ": FITS, " << pages << (pages == 1 ? " page" : " pages")
              << " of images found by the program in the file";
    if (!notPictures.empty()) {
        std::cout << " and " << notPictures.size() << (notPictures.size() == 1 ? " image" : " images")
                  << " that no page shows";
    }
    std::cout << " (--as-is: the filter's own view)\n";
    int exitCode = kExitOk;
    if (args.page && pages > 0) {
        const int32_t n = std::clamp(*args.page, 1, pages);
        printAskedFor(args, n, pages);
        show(describeHostPage(module, input, n), input.origin(n), exitCode);
        return exitCode;
    }
    std::vector<Described> described(static_cast<std::size_t>(listedPages(args, pages)));
    parallelFor(described.size(), jobsOf(args), [&](std::size_t i, unsigned) {
        described[i] = describeHostPage(module, input, static_cast<int32_t>(i + 1));
    });
    // Pages and the images that are none, in file order.
    auto next = notPictures.begin();
    auto showNotPicturesBefore = [&](int index) {
        for (; next != notPictures.end() && next->index < index; ++next)
            printNotAPicture(next->origin, next->reason);
    };
    for (std::size_t i = 0; i < described.size(); ++i) {
        const auto n = static_cast<int32_t>(i + 1);
        showNotPicturesBefore(input.unit(n).index);
        show(described[i], input.origin(n), exitCode);
    }
    if (described.size() == static_cast<std::size_t>(pages)) showNotPicturesBefore(INT32_MAX);
    printMorePages(static_cast<int32_t>(described.size()), pages);
    return exitCode;
}

// info for an input handed whole: its pages are the filter's.
int infoFilterPages(const Module& module, const PreparedInput& prepared, const InfoArgs& args) {
    const PreparedPage whole = prepared.page(1, PreparedInput::Detail::Header);
    const FilterInput& input = whole.file();
    const PageInfo first = queryInfo(module, input, args.page.value_or(1));
    if (first.status != kStatusOk) {
        const std::string message = infoError(first, input.kernelPath());
        if (args.json) {
            std::cout << jsonText(failureJson(first.status, message)) << '\n';
        } else {
            printError(input.name() + ": " + message);
        }
        return exitCodeForStatus(first.status);
    }
    if (args.json) {
        Json j = describedJson(first);
        j["source"] = whole.source();
        std::cout << jsonText(j) << '\n';
        return kExitOk;
    }
    const int32_t pages = first.info.totalPages;
    std::cout << escapeControls(input.name()) << ": FITS (format code " << first.info.formatCode << "), "
              << pages << (pages == 1 ? " page" : " pages");
    if (whole.source() != "as-is") std::cout << ", expanded from " << whole.source();
    std::cout << '\n';
    if (args.page) {
        printAskedFor(args, first.pageNumber, pages);
        printPage(first);
        return kExitOk;
    }
    // Each description walks the file from its start to the page: a long
    // listing is spread over threads, and by default stops at a hundred.
    std::vector<PageInfo> described(static_cast<std::size_t>(std::max(listedPages(args, pages), 1)));
    described[0] = first;
    parallelFor(described.size() - 1, jobsOf(args), [&](std::size_t i, unsigned) {
        described[i + 1] = queryInfo(module, input, static_cast<int32_t>(i + 2));
    });
    for (std::size_t i = 0; i < described.size(); ++i) {
        const PageInfo& p = described[i];
        if (p.status != kStatusOk) {
            printError(input.name() + ": page " + std::to_string(i + 1) + ": " +
                       infoError(p, input.kernelPath()));
            return exitCodeForStatus(p.status);
        }
        printPage(p);
    }
    printMorePages(static_cast<int32_t>(described.size()), pages);
    return kExitOk;
}

}  // namespace

int runInfo(const Module& module, const InfoArgs& args, MemoryBudget& budget) {
    if (args.jobs && !args.allPages)
        throw ToolError(kExitUsage, "--jobs applies to info only with --all-pages");
    // The listing goes to standard output: never onto the input.
    Inputs({args.file}).refuseAsOutput("-");
    // Only described, never loaded: a plain file is held open, not copied.
    const PreparedInput prepared(args.file, budget, args.asIs, PreparedInput::Use::Describe);
    return prepared.whole() ? infoFilterPages(module, prepared, args) : infoHostPages(module, prepared, args);
}

}  // namespace fitscli
