// Failures of the tool itself, the exit codes and the JSON statuses it
// documents.
#pragma once

#include "host/filter.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fitshost {

enum ExitCode : int {
    kExitOk = 0,
    kExitFilter = 1,  // the filter returned a failure status
    kExitUsage = 2,   // the command line makes no sense
    kExitFile = 3,    // an input or output file outside the filter's reach
    kExitModule = 4,  // the module could not be loaded
    kExitBatch = 5    // one or more files of a batch failed
};

// Status reported for failures that the host finds itself before or instead
// of calling the filter (JSON "status"). Where the meaning is the filter's
// own, the status is the filter's; the others lie below every status the
// filter defines, and none is 0 or kStatusOk.
inline constexpr int32_t kHostStatusOpenFailed = kStatusOpenFailed;  // an input cannot be opened
inline constexpr int32_t kHostStatusBadRow = -1001;       // the filter asked for a row outside the bitmap
inline constexpr int32_t kHostStatusNoMemory = -1002;     // the host could not allocate a bitmap
inline constexpr int32_t kHostStatusWriteFailed = -1003;  // the host could not store a delivered row
inline constexpr int32_t kHostStatusUsage = -1004;        // the command line makes no sense
inline constexpr int32_t kHostStatusFile = -1005;         // a file the tool reads or writes itself failed
inline constexpr int32_t kHostStatusNoModule = -1006;     // the filter module could not be loaded
inline constexpr int32_t kHostStatusBadPage = -1007;      // a page described with a negative axis
inline constexpr int32_t kHostStatusBadInput = -1010;     // compressed data the host could not expand
inline constexpr int32_t kHostStatusNoPicture = -1011;    // the file's images are none of them pictures

// Every host status with its meaning, as --help lists them: a status is
// added here or it is not documented.
struct HostStatus {
    int32_t status;
    const char* meaning;
};
inline constexpr HostStatus kHostStatuses[] = {
    {kHostStatusOpenFailed, "an input cannot be opened"},
    {kHostStatusBadRow, "the filter asked for a row outside the bitmap"},
    {kHostStatusNoMemory, "out of memory"},
    {kHostStatusWriteFailed, "a delivered row could not be written"},
    {kHostStatusUsage, "the command line makes no sense"},
    {kHostStatusFile, "a file the tool reads or writes itself failed"},
    {kHostStatusNoModule, "the module could not be loaded"},
    {kHostStatusBadPage, "the filter described a page with a negative axis: it cannot be loaded"},
    {kHostStatusBadInput,
     "compressed data (a file compressed whole, or an image's tiles) cannot be expanded"},
    {kHostStatusNoPicture,
     "the file holds no picture: its images are 1-D arrays, have no pixels or lack their data"},
};

// The status a failure with `exitCode` reports when no filter status
// applies.
[[nodiscard]] constexpr int32_t hostStatusFor(int exitCode) {
    switch (exitCode) {
        case kExitUsage: return kHostStatusUsage;
        case kExitModule: return kHostStatusNoModule;
        default: return kHostStatusFile;
    }
}

// The exit code of a failure with a filter (or host) status: an input that
// cannot be opened, or an output that cannot be created or written, is a
// file problem whoever found it; the rest is the filter's refusal.
[[nodiscard]] constexpr int exitCodeForStatus(int32_t status) {
    switch (status) {
        case kStatusOpenFailed:
        case kStatusCreateFailed:
        case kStatusWriteFailed:
        case kHostStatusWriteFailed:
        case kHostStatusBadInput:
        case kHostStatusNoPicture:
        case kHostStatusFile: return kExitFile;
        case kHostStatusUsage: return kExitUsage;
        case kHostStatusNoModule: return kExitModule;
        default: return kExitFilter;
    }
}

class ToolError : public std::runtime_error {
public:
    // `status` 0: the host status for the exit code (hostStatusFor).
    ToolError(int exitCode, const std::string& message, int32_t status = 0)
        : std::runtime_error(message),
          exitCode_(exitCode),
          status_(status != 0 ? status : hostStatusFor(exitCode)) {}
    [[nodiscard]] int exitCode() const { return exitCode_; }
    // The filter's (or the host's) status code; never 0.
    [[nodiscard]] int32_t status() const { return status_; }

private:
    int exitCode_;
    int32_t status_;
};

// `text` with every control character written as an escape (\n, \t, \r,
// \xHH), so that a file name cannot break or rewrite a line of output. The
// C1 controls in UTF-8 (U+0080 to U+009F, which a terminal may take as CSI
// and the like) are controls too: both their bytes are escaped. Other
// bytes beyond ASCII pass, so that names in UTF-8 read as written.
[[nodiscard]] inline std::string escapeControls(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto byte = static_cast<unsigned char>(ch);
        const bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c1) {
            const auto next = static_cast<unsigned char>(text[++i]);
            out += "\\xc2\\x";
            out += kHex[next >> 4];
            out += kHex[next & 15];
        } else if (byte >= 0x20 && byte != 0x7f) {
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

}  // namespace fitshost
