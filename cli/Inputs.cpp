#include "cli/Inputs.hpp"

#include "cli/Commands.hpp"
#include "fitshost/archive/PreparedInput.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

namespace fitscli {
namespace {

using namespace fitshost;

std::optional<FileId> standardFileId(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

bool compressedFitsName(const std::string& path) {
    const std::filesystem::path name = std::filesystem::path(path).filename();
    std::string ext = name.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".fz") return true;
    return (ext == ".gz" || ext == ".bz2" || ext == ".xz") && kindOf(name.stem().string()) == FileKind::Fits;
}

}  // namespace

Inputs::Inputs(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const auto id = name == "-" ? standardFileId(STDIN_FILENO) : fileIdOf(name);
        if (id) ids_.emplace_back(*id, name == "-" ? std::string("standard input") : name);
    }
}

const std::string* Inputs::find(const std::string& out) const {
    const auto id = out == "-" ? standardFileId(STDOUT_FILENO) : fileIdOf(out);
    if (!id) return nullptr;
    for (const auto& [inputId, name] : ids_) {
        if (inputId == *id) return &name;
    }
    return nullptr;
}

void Inputs::refuseAsOutput(const std::string& out) const {
    const std::string* in = find(out);
    if (in == nullptr) return;
    if (out == "-") {
        throw StandardOutputIsAnInput(
            kExitUsage, "standard output: is the input " + *in + " of this run; it was left as it was");
    }
    throw ToolError(kExitUsage, out + ": is the input " + *in + " of this run; it was left as it was");
}

FileKind inputKind(const std::string& in, FileKind outKind) {
    if (in != "-") {
        const FileKind kind = kindOf(in);
        if (kind != FileKind::Unknown) return kind;
        // A FITS name compressed whole (x.fits.gz, .bz2, .xz) or a tiled
        // one (x.fz) is FITS by its name, as the desktop's types say: a
        // damaged one is refused for what is wrong with it, as info
        // refuses it, not as a file of no kind.
        return compressedFitsName(in) || looksLikeFits(in) ? FileKind::Fits : kind;
    }
    return outKind == FileKind::Fits ? FileKind::Png : FileKind::Fits;
}

}  // namespace fitscli
