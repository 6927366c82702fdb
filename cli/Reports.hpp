// What the program tells its user: errors and notes on standard error, page
// descriptions as text and JSON on standard output, and whether standard
// output received them.
#pragma once

#include "cli/Commands.hpp"
#include "fitshost/archive/FitsLayout.hpp"
#include "fitshost/module/EntryPoints.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace fitscli {

using Json = nlohmann::ordered_json;

// "fitsfilter: MESSAGE" on standard error, control characters escaped.
void printError(const std::string& message);
// "fitsfilter: note: MESSAGE", unless the run is quiet.
void printNote(const CommonArgs& common, const std::string& message);

// The exit code of a failure: a filter status that means a file problem
// (an input that cannot be opened, an output that cannot be written) is one
// whoever found it.
[[nodiscard]] int exitCodeOf(const fitshost::ToolError& e);

// The filter's description of a page as JSON: its InfoRecord's fields and
// whether the page can be loaded (with the reason in notLoadable when not).
[[nodiscard]] Json describedJson(const fitshost::PageInfo& page);
// `j` as one line of text for standard output. Text from a file (an
// EXTNAME, a file name) need not be UTF-8: a byte that is not is written as
// U+FFFD rather than failing the report.
[[nodiscard]] std::string jsonText(const Json& j);

// {"status": N, "error": MESSAGE}: every failure reported as JSON.
[[nodiscard]] Json failureJson(int32_t status, const std::string& message);

// One line of a text listing: "  page N (ORIGIN): W x H, ..."; `origin` is
// where the program found a page of its own, empty for the filter's pages.
void printPage(const fitshost::PageInfo& page, const std::string& origin = {});

// A page whose physical values the program reads itself (the filter
// delivers none of them), described from its header's cards: as JSON
// (status, width, height, bitpix, planes, pageNumber, totalPages, loadable
// false with the reason) and as one line of a text listing.
[[nodiscard]] Json physicalJson(const fitshost::FitsUnit& unit, int32_t page, int32_t pages);
void printPhysicalPage(const fitshost::FitsUnit& unit, int32_t page, const std::string& origin);

// "  ORIGIN: not a picture: REASON", for an image the program leaves out
// of its pages.
void printNotAPicture(const std::string& origin, const std::string& reason);

// The line that ends a listing cut short at `listed` of `pages` pages.
void printMorePages(int32_t listed, int32_t pages);

// The filter's refusal of a page as the program words it.
[[nodiscard]] std::string infoError(const fitshost::PageInfo& page, const std::string& kernelPath);

// Flushes standard output; the reason when what was written to it did not
// all arrive.
[[nodiscard]] std::optional<std::string> standardOutputFailure();

// Reports a failure no command could: as JSON on standard output with
// `json` (and on standard error as well when standard output fails), else
// on standard error. Returns its exit code.
int report(const fitshost::ToolError& e, bool json);

}  // namespace fitscli
