/*
 * Turns page descriptions, refusals and errors into lines of text or JSON objects. The JSON
 * builders only return an object, which jsonText makes into a line for the caller to write; the
 * print functions write to the streams themselves, listings to standard output, errors and notes
 * to standard error. Output may sit in a buffer, so a failed write is known only once
 * standardOutputFailure() has flushed it, and report() depends on that answer.
 */
#include "cli/Reports.hpp"

#include "fitshost/module/Statuses.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace fitscli {
namespace {

using namespace fitshost;

const char* depthWords(int32_t bits) {
    switch (bits) {
        case 8: return "8-bit unsigned samples";
        case 16: return "16-bit samples, delivered as unsigned";
        case 32: return "32-bit samples, delivered as grey levels 0-255";
        default: return "no usable BITPIX";
    }
}

// The words for a BITPIX the program reads itself.
std::string physicalWords(int32_t bitpix) {
    // In FITS a negative BITPIX means floating point and its magnitude is the sample size, so -32
    // needs words of its own while 32 falls through to "32-bit integers".
    switch (bitpix) {
        case -32: return "32-bit floating point";
        case -64: return "64-bit floating point";
        case 64: return "64-bit integers";
        default: return std::to_string(bitpix) + "-bit integers";
    }
}

// Why the filter's loads cannot give a physical page.
std::string notDelivered(const FitsUnit& unit) {
    // A single plane goes unmentioned: BITPIX -32 with 3 planes reads "BITPIX -32 and 3 planes",
    // with 1 plane just "BITPIX -32".
    const std::string planes = unit.planes > 1 ? " and " + std::to_string(unit.planes) + " planes" : "";
    return "the filter delivers no page of BITPIX " + std::to_string(unit.bitpix) + planes +
           "; convert makes a picture of its physical values";
}

}  // namespace

Json physicalJson(const FitsUnit& unit, int32_t page, int32_t pages) {
    // The status says that the description succeeded, not that a load would; loadable and
    // notLoadable answer that.
    return Json{{"status", kStatusOk},   {"width", unit.width},   {"height", unit.height},
                {"bitpix", unit.bitpix}, {"planes", unit.planes}, {"pageNumber", page},
                {"totalPages", pages},   {"loadable", false},     {"notLoadable", notDelivered(unit)}};
}

void printPhysicalPage(const FitsUnit& unit, int32_t page, const std::string& origin) {
    std::cout << "  page " << page << " (" << escapeControls(origin) << "): " << unit.width << " x "
              << unit.height;
    if (unit.planes > 1) std::cout << " x " << unit.planes << " planes";
    std::cout << ", BITPIX " << unit.bitpix << " (" << physicalWords(unit.bitpix) << ")";
    if (unit.planes == 3) std::cout << ", a colour picture (red, green, blue)";
    if (unit.planes == 1 && unit.mosaic) std::cout << ", a colour mosaic (BAYERPAT)";
    if (unit.topDown) std::cout << ", top row first (ROWORDER)";
    std::cout << ", physical values read by the program (not loadable by the filter)\n";
}

void printNotAPicture(const std::string& origin, const std::string& reason) {
    std::cout << "  " << escapeControls(origin) << ": not a picture: " << escapeControls(reason) << '\n';
}

void printError(const std::string& message) {
    std::cerr << "fitsfilter: " << escapeControls(message) << '\n';
}

void printNote(const CommonArgs& common, const std::string& message) {
    if (!common.quiet) std::cerr << "fitsfilter: note: " << escapeControls(message) << '\n';
}

int exitCodeOf(const ToolError& e) {
    // Only kExitFilter is looked up again from the filter's status; every other code already names
    // its kind of failure and passes through.
    return e.exitCode() == kExitFilter ? exitCodeForStatus(e.status()) : e.exitCode();
}

Json describedJson(const PageInfo& p) {
    // A refused page gives JSON null, so callers check the status first and report a refusal with
    // failureJson.
    if (p.status != kStatusOk) return {};
    Json j{{"status", p.status},
           {"formatCode", p.info.formatCode},
           {"width", p.info.width},
           {"height", p.info.height},
           {"bitsPerPixel", p.info.bitsPerPixel},
           {"byteSize", p.info.byteSize},
           {"orientation", p.info.orientation},
           {"colorOrder", p.info.colorOrder},
           {"pageNumber", p.info.pageNumber},
           {"totalPages", p.info.totalPages}};
    // An empty text from bitmapProblem means loadable, so the flag and its reason come from one
    // answer and cannot disagree.
    const std::string problem = bitmapProblem(p.info);
    j["loadable"] = problem.empty();
    if (!problem.empty()) j["notLoadable"] = problem;
    return j;
}

// The -1 keeps the object on one line, and false leaves valid non-ASCII text unescaped. The
// library's default handler would throw on bytes that are not UTF-8.
std::string jsonText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json failureJson(int32_t status, const std::string& message) {
    return Json{{"status", status}, {"error", message}};
}

void printPage(const PageInfo& p, const std::string& origin) {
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

void printMorePages(int32_t listed, int32_t pages) {
    if (listed >= pages) return;
    // With 100 listed of 250 this reads "150 more pages (pages 101 to 250)".
    std::cout << "  ... and " << (pages - listed) << " more pages (pages " << (listed + 1) << " to " << pages
              << "); list them all with --all-pages, or one with --page N\n";
}

std::string infoError(const PageInfo& p, const std::string& kernelPath) {
    return describeStatus(p.status, kernelPath, Direction::Reading);
}

std::optional<std::string> standardOutputFailure() {
    // Cleared first, so that an error left by some earlier call is not given as the reason.
    errno = 0;
    std::cout.flush();
    if (std::cout) return std::nullopt;
    // The stream stays failed after an earlier write went wrong, and the flush may then set no
    // errno; general words serve for that case.
    return errno != 0 ? std::strerror(errno) : std::string("the write failed");
}

int report(const ToolError& e, bool json) {
    if (json) {
        std::cout << jsonText(failureJson(e.status(), e.what())) << '\n';
        // The object is the report; where it cannot be read, the message
        // is still told.
        if (!standardOutputFailure()) return e.exitCode();
    }
    std::cerr << "fitsfilter: " << escapeControls(e.what()) << '\n';
    return e.exitCode();
}

}  // namespace fitscli
