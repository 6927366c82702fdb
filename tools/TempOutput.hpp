// The "nothing lost" rule: output goes to a temporary file beside the target
// and replaces the target only when the whole conversion succeeded.
#pragma once

#include <string>

namespace fitstool {

class TempOutput {
public:
    // Creates an empty temporary file in the target's folder. Throws
    // ToolError (kExitFile) when the folder is missing or not writable, or
    // the target is a directory.
    explicit TempOutput(std::string target);
    // Removes the temporary file unless commit() succeeded.
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    [[nodiscard]] const std::string& path() const { return temp_; }
    [[nodiscard]] const std::string& target() const { return target_; }

    // Gives the file the usual permissions and renames it over the target.
    // Throws ToolError (kExitFile) when the rename fails.
    void commit();

private:
    std::string target_;
    std::string temp_;
    bool committed_ = false;
};

// Reads the process's umask once; call before starting threads.
void rememberUmask();

} // namespace fitstool
