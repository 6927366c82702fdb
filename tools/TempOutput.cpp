#include "tools/TempOutput.hpp"

#include "tools/Errors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fitstool {
namespace {

mode_t processUmask()
{
    // umask can only be read by setting it; this runs once, before any
    // thread of the tool creates files.
    static const mode_t mask = [] {
        const mode_t m = ::umask(077);
        ::umask(m);
        return m;
    }();
    return mask;
}

} // namespace

void rememberUmask()
{
    (void)processUmask();
}

TempOutput::TempOutput(std::string target) : target_(std::move(target))
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(target_, ec)) {
        throw ToolError(kExitFile, target_ + ": is a directory");
    }
    fs::path t(target_);
    fs::path dir = t.parent_path();
    if (dir.empty()) dir = ".";
    if (!fs::is_directory(dir, ec)) {
        throw ToolError(kExitFile, target_ + ": the folder " + dir.string() + " does not exist");
    }
    std::string pattern = (dir / ("." + t.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        throw ToolError(kExitFile, target_ + ": cannot write in " + dir.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
    temp_ = name.data();
}

TempOutput::~TempOutput()
{
    if (!committed_ && !temp_.empty()) {
        ::unlink(temp_.c_str());
    }
}

void TempOutput::commit()
{
    // mkstemp creates the file private to its owner; give it the mode a
    // newly created file would have.
    ::chmod(temp_.c_str(), static_cast<mode_t>(0666 & ~processUmask()));
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        throw ToolError(kExitFile, target_ + ": cannot replace: " + std::strerror(errno));
    }
    committed_ = true;
}

} // namespace fitstool
