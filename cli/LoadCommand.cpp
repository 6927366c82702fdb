// load: one page through fltLoad, its rows written exactly as the filter
// delivers them (--raw), with a report of what was delivered.
#include "cli/Commands.hpp"
#include "cli/ConvertPage.hpp"
#include "cli/Inputs.hpp"
#include "cli/Reports.hpp"
#include "fitshost/archive/PreparedInput.hpp"
#include "fitshost/base/Files.hpp"
#include "fitshost/module/EntryPoints.hpp"
#include "fitshost/module/Statuses.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

namespace fitscli {
namespace {

using namespace fitshost;

// The rows of one load, written to --raw as they come.
struct RawRows {
    LoadResult result;
    BitmapDescriptor bitmap{};
    bool delivered = false;  // some rows reached the file, or the load succeeded
};

// Loads the page into the raw file. A refused file is still handed to the
// loader, with an empty 8-bit bitmap, so that the status reported is always
// the loader's own. The raw file is the record of what was delivered, also
// before a failure; a load that delivered nothing and failed leaves it
// alone. Throws ToolError when the rows cannot be written.
RawRows loadIntoRaw(const Module& module, const PreparedPage& page, const std::string& rawPath,
                    const std::string& rawName) {
    const Snapshot& input = page.snapshot();
    const int32_t requested = page.filterPage();
    const PageInfo info = queryInfo(module, input, requested);
    const bool described = info.status == kStatusOk;
    RawRows rows;
    rows.bitmap = described
                      ? bitmapFor(info.info, input.name() + ": page " + std::to_string(info.info.pageNumber))
                      : BitmapDescriptor{0, 0, 8, 0, 0};
    TempOutput temp(rawPath);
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
    rows.result = loadRows(module, input, rows.bitmap, described ? info.pageNumber : requested, handler);
    // Closed here rather than by its owner: a failing close is a failed write.
    if (std::fclose(raw.release()) != 0 && writeError == 0) writeError = errno;
    if (writeError != 0) {
        throw ToolError(kExitFile, rawName + ": cannot write: " + std::strerror(writeError),
                        kHostStatusWriteFailed);
    }
    rows.delivered = rows.result.status == kStatusOk || rows.result.rows > 0;
    if (rows.delivered) temp.commit();
    return rows;
}

void reportLoad(const LoadArgs& args, const PreparedInput& prepared, const PreparedPage& page,
                const RawRows& rows, const std::string& rawName) {
    const LoadResult& result = rows.result;
    // A page of its own is shown by the program's number.
    const int32_t shownPage = page.hostPage() != 0 ? page.hostPage() : result.pageNumber;
    if (args.json) {
        const Json j{{"status", result.status},
                     {"pageNumber", shownPage},
                     {"rows", result.rows},
                     {"orientation", result.bitmap.orientation},
                     {"colorOrder", result.bitmap.colorOrder}};
        std::cout << jsonText(j) << '\n';
        return;
    }
    if (result.status != kStatusOk) return;
    if (args.page && shownPage != *args.page) {
        printNote(args.common, prepared.name() + ": there is no page " + std::to_string(*args.page) +
                                   "; page " + std::to_string(shownPage) + " was loaded");
    }
    std::ostringstream line;
    line << prepared.name() << ": page " << shownPage << ", " << result.rows << " rows of "
         << rows.bitmap.width << " pixels at " << rows.bitmap.bitsPerPixel << " bits written to " << rawName
         << " (orientation " << result.bitmap.orientation << ", colour order " << result.bitmap.colorOrder
         << ")";
    // The rows own standard output when they go there.
    if (args.raw == "-") {
        printNote(args.common, line.str());
    } else {
        std::cout << escapeControls(line.str()) << '\n';
    }
}

}  // namespace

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
    const std::string rawName = args.raw == "-" ? std::string("standard output") : args.raw;
    const RawRows rows = loadIntoRaw(module, page, args.raw, rawName);
    reportLoad(args, prepared, page, rows, rawName);
    if (rows.result.status != kStatusOk) {
        // Also with --json: the object's keys are fixed, so the message goes
        // to standard error.
        const Snapshot& input = page.snapshot();
        printError(input.name() + ": " +
                   describeStatus(rows.result.status, input.kernelPath(), Direction::Reading) + "; " +
                   (rows.delivered ? std::to_string(rows.result.rows) + " rows written to " + rawName
                                   : "nothing written to " + rawName));
        return exitCodeForStatus(rows.result.status);
    }
    return kExitOk;
}

}  // namespace fitscli
