// Where a command's output goes, and the "nothing lost" rule for it.
//
// A regular file, or a name that does not exist yet, is written as a
// temporary file in the folder of the file it replaces and renamed over it
// only when the whole output succeeded. A symbolic link stays: its target,
// followed to the end, is the file replaced, in the target's folder. The
// replaced file's permission bits carry over, and its owner and group where
// the process may set them (set-user-ID and set-group-ID bits only with
// them); a new file gets 0666 less the umask.
//
// A device, FIFO or socket is never renamed over: it is written directly.
// "-" is standard output. Output that only a regular file can take (a FITS
// file, which the module creates by name) is spooled in a private
// temporary file and copied to the destination by commit().
//
// Every temporary file is removed when its owner goes without commit(),
// and on SIGINT, SIGTERM and SIGHUP (see cleanUpOnSignals).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace fitshost {

class TempOutput {
public:
    // What the writer of path() can open.
    enum class Writer {
        AnyFile,      // fopen: also devices and FIFOs, written directly
        RegularFile,  // only a regular file (the module's fltSave)
    };

    // Prepares the output `target` ("-" for standard output). Throws
    // ToolError (kExitFile) when the target is a directory, its folder is
    // missing or not writable.
    explicit TempOutput(std::string target, Writer writer = Writer::AnyFile);
    // Removes the temporary file unless commit() succeeded.
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    // The file the writer writes: the temporary file, or the target itself
    // when it is written directly.
    [[nodiscard]] const std::string& path() const { return path_; }
    // The user's name for the output, the one every message gives.
    [[nodiscard]] const std::string& target() const { return target_; }
    // True when the output is standard output.
    [[nodiscard]] bool toStandardOutput() const { return target_ == "-"; }

    // Makes the output final: renames the temporary file over the target,
    // or copies the spooled bytes to the destination. Throws ToolError
    // (kExitFile) with the system's reason when that fails.
    void commit();

private:
    enum class Mode { Replace, Direct, Spool };

    std::string target_;
    std::string final_;  // the file renamed over, a link followed; the destination copied to
    std::string path_;
    Mode mode_ = Mode::Replace;
    mode_t permissions_ = 0;
    std::optional<uid_t> owner_;
    std::optional<gid_t> group_;
    bool committed_ = false;
};


// Reads the process's umask once; call before starting threads.
void rememberUmask();

// From now on SIGINT, SIGTERM and SIGHUP (unless ignored when the program
// started) remove every temporary file of the process and then end it by
// the same signal; SIGPIPE is ignored, so that writing to a closed pipe is
// an ordinary write failure. Call once, before any thread starts.
void cleanUpOnSignals();

}  // namespace fitshost
