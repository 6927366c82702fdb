#include "fitshost/output/TempOutput.hpp"

#include "fitshost/base/Errors.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace fitshost {
namespace {

namespace fs = std::filesystem;

// Links followed before a target counts as a loop, as the kernel counts.
constexpr int kMaxLinks = 40;
// "." before and ".tmp-XXXXXX" after the output's name.
constexpr std::size_t kTempNameExtra = 12;

mode_t processUmask() {
    // umask can only be read by setting it; this runs once, before any
    // thread of the tool creates files.
    static const mode_t mask = [] {
        const mode_t m = ::umask(077);
        ::umask(m);
        return m;
    }();
    return mask;
}

std::string reason(int error) { return std::strerror(error); }

// Every temporary file alive in the process. Entries are added and removed
// under the lock, so the signal cleanup, which takes the lock and never
// gives it back, sees each file either listed or gone. Never destroyed: the
// cleanup may run while the program exits.
struct Registry {
    std::mutex lock;
    std::set<std::string> paths;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The path `path` names once every symbolic link at its end is followed;
// the path itself when it is no link or does not exist.
std::string followLinks(const std::string& target) {
    fs::path p(target);
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
        if (hops == kMaxLinks) {
            throw ToolError(kExitFile, target + ": cannot write: " + reason(ELOOP));
        }
        std::error_code ec;
        fs::path next = fs::read_symlink(p, ec);
        if (ec) throw ToolError(kExitFile, target + ": cannot write: " + ec.message());
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
}

// Creates an empty file private to its owner in `dir`, named after `name`
// and short enough for the folder's file system, and lists it.
std::string createTemp(const fs::path& dir, const std::string& name, const std::string& target) {
    long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) nameMax = 255;
    const std::size_t room = static_cast<std::size_t>(nameMax) > kTempNameExtra + 1
                                 ? static_cast<std::size_t>(nameMax) - kTempNameExtra
                                 : 1;
    const std::string pattern = (dir / ("." + name.substr(0, room) + ".tmp-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        throw ToolError(kExitFile, target + ": cannot write in " + dir.string() + ": " + reason(errno));
    }
    ::close(fd);
    r.paths.insert(buffer.data());
    return buffer.data();
}

void removeTemp(const std::string& path) {
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    ::unlink(path.c_str());
    r.paths.erase(path);
}

fs::path spoolFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

// Copies the whole of file `from` to descriptor `to`.
int copyAll(const std::string& from, int to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    char buffer[1 << 16];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) error = errno;
            break;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0)
                error = errno;
            else
                done += put;
        }
        if (error != 0) break;
    }
    ::close(in);
    return error;
}

}  // namespace

void rememberUmask() { (void)processUmask(); }

TempOutput::TempOutput(std::string target, Writer writer) : target_(std::move(target)) {
    if (target_.empty()) throw ToolError(kExitUsage, "an output file name is empty");
    if (target_ == "-") {
        mode_ = Mode::Spool;
        path_ = createTemp(spoolFolder(), "fitsfilter-stdout", "standard output");
        return;
    }
    final_ = followLinks(target_);
    struct stat st {};
    if (::stat(final_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw ToolError(kExitFile, target_ + ": is a directory");
        if (!S_ISREG(st.st_mode)) {
            // A device, FIFO or socket: written, never replaced.
            if (writer == Writer::AnyFile) {
                mode_ = Mode::Direct;
                path_ = final_;
            } else {
                mode_ = Mode::Spool;
                path_ = createTemp(spoolFolder(), "fitsfilter-spool", target_);
            }
            return;
        }
        permissions_ = st.st_mode & 07777;
        if (st.st_uid != ::geteuid()) owner_ = st.st_uid;
        if (st.st_gid != ::getegid()) group_ = st.st_gid;
    } else if (errno != ENOENT) {
        throw ToolError(kExitFile, target_ + ": cannot write: " + reason(errno));
    } else {
        permissions_ = static_cast<mode_t>(0666 & ~processUmask());
    }
    const fs::path finalPath(final_);
    fs::path dir = finalPath.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        throw ToolError(kExitFile, target_ + ": the folder " + dir.string() + " does not exist");
    }
    path_ = createTemp(dir, finalPath.filename().string(), target_);
}

TempOutput::~TempOutput() {
    if (mode_ == Mode::Direct) return;
    if (mode_ == Mode::Spool || !committed_) removeTemp(path_);
}

void TempOutput::commit() {
    if (mode_ == Mode::Direct) {
        committed_ = true;
        return;
    }
    if (mode_ == Mode::Spool) {
        const bool standardOutput = target_ == "-";
        const int to =
            standardOutput ? STDOUT_FILENO : ::open(final_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        const std::string name = standardOutput ? std::string("standard output") : target_;
        if (to < 0) throw ToolError(kExitFile, name + ": cannot write: " + reason(errno));
        int error = copyAll(path_, to);
        if (!standardOutput && ::close(to) != 0 && error == 0) error = errno;
        if (error != 0) throw ToolError(kExitFile, name + ": cannot write: " + reason(error));
        committed_ = true;
        return;
    }
    // The owner first: changing it clears the set-ID bits. Those bits stay
    // only with the owner and group they were given for.
    mode_t permissions = permissions_;
    if (owner_ || group_) {
        const uid_t uid = owner_.value_or(static_cast<uid_t>(-1));
        const gid_t gid = group_.value_or(static_cast<gid_t>(-1));
        if (::chown(path_.c_str(), uid, gid) != 0) {
            permissions &= ~static_cast<mode_t>(S_ISUID);
            if (!group_ || ::chown(path_.c_str(), static_cast<uid_t>(-1), gid) != 0) {
                permissions &= ~static_cast<mode_t>(S_ISGID);
            }
        }
    }
    if (::chmod(path_.c_str(), permissions) != 0) {
        throw ToolError(kExitFile, target_ + ": cannot set its permissions: " + reason(errno));
    }
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    if (std::rename(path_.c_str(), final_.c_str()) != 0) {
        throw ToolError(kExitFile, target_ + ": cannot replace: " + reason(errno));
    }
    r.paths.erase(path_);
    committed_ = true;
}

void cleanUpOnSignals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&handled, sig);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The signals wait, blocked in every thread, for one thread that
    // receives them outside any signal handler: it may take locks and
    // remove files like any code.
    ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    std::thread([handled] {
        int sig = 0;
        while (::sigwait(&handled, &sig) != 0) {}
        Registry& r = registry();
        r.lock.lock();  // held to the end: no temporary file is made or renamed from now on
        for (const auto& path : r.paths) ::unlink(path.c_str());
        std::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        std::raise(sig);
        std::_Exit(128 + sig);
    }).detach();
}

}  // namespace fitshost
