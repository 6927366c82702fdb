// Failures of the tool itself and the exit codes it documents.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fitstool {

enum ExitCode : int {
    kExitOk = 0,
    kExitFilter = 1,     // the filter returned a failure status
    kExitUsage = 2,      // the command line makes no sense
    kExitFile = 3,       // an input or output file outside the filter's reach
    kExitModule = 4,     // the module could not be loaded
    kExitBatch = 5       // one or more files of a batch failed
};

// Status reported for failures that the host finds itself before or instead
// of calling the filter (JSON "status"). Chosen to match the filter's codes
// where the meaning is the same.
inline constexpr int32_t kHostStatusOpenFailed = -10;   // same as kStatusOpenFailed
inline constexpr int32_t kHostStatusBadRow = -1001;     // the filter asked for a row outside the bitmap
inline constexpr int32_t kHostStatusNoMemory = -1002;   // the host could not allocate a bitmap
inline constexpr int32_t kHostStatusWriteFailed = -1003; // the host could not store a delivered row
inline constexpr int32_t kHostStatusBadInput = -1010;   // compressed data the host could not expand

class ToolError : public std::runtime_error {
public:
    ToolError(int exitCode, const std::string& message, int32_t status = 0)
        : std::runtime_error(message), exitCode_(exitCode), status_(status) {}
    [[nodiscard]] int exitCode() const { return exitCode_; }
    // The filter's (or the host's) status code, 0 when none applies.
    [[nodiscard]] int32_t status() const { return status_; }

private:
    int exitCode_;
    int32_t status_;
};

} // namespace fitstool
