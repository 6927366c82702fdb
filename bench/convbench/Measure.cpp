// Fresh processes and pipelines, their timing and peak memory, the peers
// and the end-to-end table (see Measure.h).
#include "bench/convbench/Measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench/common/Files.h"

// Runs commands as pipelines of fresh processes and turns their exit statuses, times and memory
// peaks into the rows of a table. timeJob calls runPipeline, which spawns the stages itself or,
// once startLauncher has forked the launcher, sends it the request through one pipe and reads the
// Run from another; either way spawnPipeline does the work. The launcher's pipes are shared state
// and carry one request and one reply at a time, so pipelines must not be run from several threads
// at once. The remaining functions look for the peers, prepare their settings and describe their
// output.
extern char** environ;

namespace convbench {
namespace {

constexpr int kJobWidth = 56;

// The first of candidates that exists and is a real program; empty when
// none is.
std::string findProgram(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates) {
        if (access(c.c_str(), X_OK) != 0) continue;
        std::FILE* f = std::fopen(c.c_str(), "rb");
        if (f == nullptr) continue;
        char head[512] = {};
        const size_t n = std::fread(head, 1, sizeof head - 1, f);
        std::fclose(f);
        // A script whose first 511 bytes hold this phrase is passed over and the next candidate
        // tried; other scripts count as programs. The last byte of head stays zero, so strstr
        // finds an end.
        if (n > 2 && head[0] == '#' && head[1] == '!' && std::strstr(head, "Stands in") != nullptr) continue;
        return c;
    }
    return {};
}

// Starts all stages before waiting for any, so that they run side by side with each one's output
// feeding the next. The first stage inherits this process's standard input. ok needs every stage
// to start and to exit with 0.
Run spawnPipeline(const std::vector<Command>& stages, const std::string& stdoutPath,
                  const std::string& stderrPath, char** envp) {
    Run run;
    std::vector<pid_t> pids;
    bool ok = !stages.empty();
    int input = -1;  // the read end of the previous stage's pipe
    for (size_t i = 0; i < stages.size() && ok; ++i) {
        const bool last = i + 1 == stages.size();
        int fds[2] = {-1, -1};
        // Close-on-exec keeps these descriptors out of the stages; the copies made by dup2 on 0
        // and 1 do not carry the flag. A stage that held a stray write end would keep its reader
        // from ever seeing the end of the input.
        if (!last && pipe2(fds, O_CLOEXEC) != 0) {
            ok = false;
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
        if (last)
            posix_spawn_file_actions_addopen(&actions, 1,
                                             stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        else
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // Opened to append, because each stage opens the file for itself and would otherwise write
        // over the others' messages.
        if (stderrPath.empty())
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
        std::vector<char*> args;
        for (const std::string& a : stages[i]) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn does not search PATH, so the first word of a command must be a path. It
        // returns the error number instead of setting errno.
        const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its copies as soon as the child has its own: a write end left open here
        // would leave the next stage waiting for an end of input that never comes.
        if (input >= 0) close(input);
        if (!last) close(fds[1]);
        input = last ? -1 : fds[0];
        if (failed != 0) {
            ok = false;
            break;
        }
        pids.push_back(pid);
    }
    // Still open only when a later stage could not be started. Closing it makes the stage that
    // writes into this pipe fail instead of blocking on a full one, so the waits below come to an
    // end.
    if (input >= 0) close(input);
    // Stages already started are waited for even after a failure, so none is left behind as a
    // zombie. wait4 gives the usage of just that child.
    for (const pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid) {
            ok = false;
            continue;
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Summed because the stages are alive together: 100 MB and 50 MB count as 150 MB. The
        // stages need not peak at the same moment, so this is an upper bound.
        run.peakKb += usage.ru_maxrss;  // kilobytes on Linux
    }
    run.ok = ok;
    return run;
}

// ---- the launcher
//
// A request is the stage count, then per stage its word count and words,
// the standard output's and standard error's paths, then the count of environment variables and
// the variables; counts are 32-bit, strings their length and bytes. The
// reply is the Run.

struct Launcher {
    // A pid of -1 means there is no launcher, and runPipeline then spawns the stages itself.
    pid_t pid = -1;
    int requests = -1;  // write end
    int replies = -1;   // read end
};
Launcher g_launcher;

// The count goes out in the machine's own byte order, which suits both ends because the launcher
// is a fork of this program.
void putCount(std::string& message, size_t count) {
    const auto n = uint32_t(count);
    message.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void putString(std::string& message, const std::string& s) {
    putCount(message, s.size());
    message += s;
}

bool getCount(int fd, size_t& count) {
    uint32_t n = 0;
    if (!bench::readAll(fd, reinterpret_cast<uint8_t*>(&n), sizeof n)) return false;
    count = n;
    return true;
}

bool getString(int fd, std::string& s) {
    size_t n = 0;
    if (!getCount(fd, n)) return false;
    s.resize(n);
    return n == 0 || bench::readAll(fd, reinterpret_cast<uint8_t*>(s.data()), n);
}

// The launcher's loop: runs each request until the requests end.
[[noreturn]] void serve(int requests, int replies) {
    for (;;) {
        size_t count = 0;
        // The end of the requests is the normal way out: it comes when the main program closes its
        // end or exits. _exit skips the flushing of stdio buffers copied by the fork, which would
        // print their text twice.
        if (!getCount(requests, count)) _exit(0);
        std::vector<Command> stages(count);
        bool ok = true;
        for (Command& stage : stages) {
            size_t words = 0;
            ok = ok && getCount(requests, words);
            // After a failed read the remaining stages get no words, so no size is taken from a
            // count that never arrived.
            stage.resize(ok ? words : 0);
            for (std::string& word : stage) ok = ok && getString(requests, word);
        }
        std::string stdoutPath, stderrPath;
        size_t variables = 0;
        ok = ok && getString(requests, stdoutPath) && getString(requests, stderrPath) &&
             getCount(requests, variables);
        std::vector<std::string> environment(ok ? variables : 0);
        for (std::string& v : environment) ok = ok && getString(requests, v);
        if (!ok) _exit(1);
        std::vector<char*> envp;
        // The pointers go into environment's strings, so that vector must be complete before this
        // and outlive the call below.
        for (std::string& v : environment) envp.push_back(v.data());
        envp.push_back(nullptr);
        const Run run = spawnPipeline(stages, stdoutPath, stderrPath, envp.data());
        // Run travels as raw bytes, so it must stay a plain struct without pointers, strings or
        // other owning members.
        if (!bench::writeAll(replies, reinterpret_cast<const uint8_t*>(&run), sizeof run)) _exit(1);
    }
}

// Why the pipeline fails: run once more with standard error kept, its last
// line that is not blank (the message a user would read last).
std::string failureOf(const std::vector<Command>& stages, const std::string& stdoutPath) {
    std::string path = bench::memoryFolder() + "/convbench_stderr_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return "failed (its standard error could not be kept)";
    close(fd);
    const Run run = runPipeline(stages, stdoutPath, path);
    std::string last;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char line[512];
        // Each line that is not blank replaces the one before. A line longer than 511 characters
        // arrives in pieces, and then its last piece is what remains.
        while (std::fgets(line, sizeof line, f) != nullptr) {
            std::string s = line;
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
            if (!s.empty()) last = s;
        }
        std::fclose(f);
    }
    unlink(path.c_str());
    if (run.ok) return "failed in the timed runs, then ran once";
    return last.empty() ? "nothing on standard error" : last;
}

}  // namespace

bool Options::wanted(const char* section) const {
    // The text in only may be any part of a section's name: "conv" selects "convert".
    return only.empty() || std::string(section).find(only) != std::string::npos;
}

// Call this while the program is still small: on Linux resource usage is preserved across exec, so
// a stage started from a large process can report that process's peak as its own. If a pipe or the
// fork fails, g_launcher stays unset and the jobs still run, spawned directly.
void startLauncher() {
    int requests[2], replies[2];
    if (pipe2(requests, O_CLOEXEC) != 0) return;
    if (pipe2(replies, O_CLOEXEC) != 0) {
        close(requests[0]);
        close(requests[1]);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child must give up its copy of the write end, or its own read would never see the
        // requests end.
        close(requests[1]);
        close(replies[0]);
        serve(requests[0], replies[1]);
    }
    close(requests[0]);
    // With this copy closed, a launcher that dies ends the replies, and runPipeline's read fails
    // instead of waiting for good.
    close(replies[1]);
    if (pid < 0) {
        close(requests[1]);
        close(replies[0]);
        return;
    }
    g_launcher = {pid, requests[1], replies[0]};
}

Run runPipeline(const std::vector<Command>& stages, const std::string& stdoutPath,
                const std::string& stderrPath) {
    if (g_launcher.pid < 0) return spawnPipeline(stages, stdoutPath, stderrPath, environ);
    std::string message;
    putCount(message, stages.size());
    for (const Command& stage : stages) {
        putCount(message, stage.size());
        for (const std::string& word : stage) putString(message, word);
    }
    putString(message, stdoutPath);
    putString(message, stderrPath);
    // The environment goes with every request because the launcher's own dates from the fork; a
    // variable set later, such as MAGICK_CONFIGURE_PATH in liftMagickLimits, would not reach the
    // stages otherwise.
    size_t variables = 0;
    while (environ[variables] != nullptr) ++variables;
    putCount(message, variables);
    for (size_t i = 0; i < variables; ++i) putString(message, environ[i]);
    Run run;
    // The launcher reads a request to its end before it replies, so the two sides never both block
    // on writing.
    if (!bench::writeAll(g_launcher.requests, reinterpret_cast<const uint8_t*>(message.data()),
                         message.size()) ||
        !bench::readAll(g_launcher.replies, reinterpret_cast<uint8_t*>(&run), sizeof run))
        return {};
    return run;
}

Timing timeJob(const std::vector<Command>& stages, int reps, const std::string& output,
               const std::string& stdoutPath) {
    Timing t;
    int64_t peak = -1;
    const auto times = bench::timeCalls(
        [&] {
            const Run r = runPipeline(stages, stdoutPath);
            // Keeps the highest peak of all the runs, while the times are summarised over them.
            peak = std::max(peak, r.peakKb);
            return r.ok;
        },
        reps, 5.0);
    if (!times) {
        // Finding the reason runs the whole job once more, outside the timing.
        t.failure = failureOf(stages, stdoutPath);
        return t;
    }
    t.ok = true;
    t.times = bench::summarise(*times);
    t.bytes = output.empty() ? -1 : bench::fileSize(output);
    t.peakKb = peak;
    return t;
}

Timing skippedJob(const std::string& why) {
    Timing t;
    t.skipped = why;
    return t;
}

double speedup(const Timing& peer, const Timing& ours) {
    // Compares the best times, so 10 s against 2 s gives 5. NAN when either side has no valid
    // time.
    return peer.ok && ours.ok ? peer.times.best / ours.times.best : NAN;
}

void printJobHeader() {
    std::printf("  %-*s %8s %8s %12s %8s\n", kJobWidth, "job", "best s", "median s", "bytes", "peak MB");
}

void printJob(const std::string& name, const Timing& t) {
    if (!t.skipped.empty()) {
        std::printf("  %-*s skipped: %s\n", kJobWidth, name.c_str(), t.skipped.c_str());
    } else if (!t.ok) {
        std::printf("  %-*s failed%s%s\n", kJobWidth, name.c_str(), t.failure.empty() ? "" : ": ",
                    t.failure.c_str());
    } else {
        std::printf("  %-*s %8.3f %8.3f", kJobWidth, name.c_str(), t.times.best, t.times.median);
        if (t.bytes >= 0)
            std::printf(" %12lld", (long long)t.bytes);
        else
            std::printf(" %12s", "");
        // The blank column above keeps this figure under its heading when the size is unknown;
        // 153600 kilobytes print as 150.0.
        if (t.peakKb >= 0) std::printf(" %8.1f", double(t.peakKb) / 1024.0);
        std::printf("\n");
    }
    std::fflush(stdout);
}

void printEstimate(const std::string& name, double seconds, int64_t bytes) {
    std::printf("  %-*s %8.3f %8s %12lld\n", kJobWidth, name.c_str(), seconds, "", (long long)bytes);
    std::fflush(stdout);
}

Peers findPeers() {
    Peers p;
    p.vips = findProgram({"/usr/bin/vips", "/usr/local/bin/vips"});
    // The first match wins, so the more specific ImageMagick name comes before the general ones. A
    // peer that is not found leaves an empty string.
    p.magick = findProgram({"/usr/bin/convert-im6.q16", "/usr/bin/convert", "/usr/bin/magick"});
    p.fitstopnm = findProgram({"/usr/bin/fitstopnm"});
    p.xargs = findProgram({"/usr/bin/xargs"});
    p.fpack = findProgram({"/usr/bin/fpack", "/usr/local/bin/fpack"});
    p.funpack = findProgram({"/usr/bin/funpack", "/usr/local/bin/funpack"});
    p.taskset = findProgram({"/usr/bin/taskset"});
    p.fitspng = findProgram({"/usr/bin/fitspng", "/usr/local/bin/fitspng"});
    p.python = findProgram({"/usr/bin/python3"});
    return p;
}

std::string pythonPeerMissing(const Peers& peers, const std::string& script) {
    // Python is checked first because the later checks run it. Each package is imported in a
    // process of its own so that the reason names the one that is missing; an empty result means
    // that nothing is.
    if (peers.python.empty()) return "no /usr/bin/python3";
    if (!std::filesystem::is_regular_file(script)) return script + " not found";
    if (!runProcess({peers.python, "-c", "import astropy.io.fits, astropy.visualization"}).ok)
        return "astropy not installed for /usr/bin/python3 (python3-astropy)";
    if (!runProcess({peers.python, "-c", "import PIL.Image"}).ok)
        return "Pillow not installed for /usr/bin/python3 (python3-pil)";
    return {};
}

std::string pngKind(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "no file";
    uint8_t head[26] = {};
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // Looks at three letters only, the P of the signature and the first and last of IHDR, which is
    // enough to tell a PNG's header from other output.
    if (got != sizeof head || head[1] != 'P' || head[12] != 'I' || head[15] != 'R') return "not a PNG";
    auto be32 = [&](int at) {
        return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 |
               uint32_t(head[at + 3]);
    };
    // Indexed by the PNG colour type, in which 1 and 5 are not defined. A result reads like
    // "1024x1024 8-bit grey".
    const char* kinds[] = {"grey", "?", "RGB", "palette", "grey+alpha", "?", "RGBA"};
    const uint8_t colour = head[25];
    return std::to_string(be32(16)) + "x" + std::to_string(be32(20)) + " " + std::to_string(head[24]) +
           "-bit " + (colour < 7 ? kinds[colour] : "?");
}

void liftMagickLimits(const std::string& folder) {
    std::FILE* policy = std::fopen((folder + "/policy.xml").c_str(), "w");
    if (policy == nullptr) return;
    std::fputs(
        "<policymap>\n"
        "  <policy domain=\"resource\" name=\"memory\" value=\"8GiB\"/>\n"
        "  <policy domain=\"resource\" name=\"map\" value=\"8GiB\"/>\n"
        "  <policy domain=\"resource\" name=\"width\" value=\"64KP\"/>\n"
        "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
        "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
        "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
        "</policymap>\n",
        policy);
    std::fclose(policy);
    // Set only once the file is written, so a failure leaves ImageMagick with its usual limits.
    // The folder must last until the final ImageMagick job has run.
    setenv("MAGICK_CONFIGURE_PATH", folder.c_str(), 1);
}

}  // namespace convbench
