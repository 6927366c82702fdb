// The inputs of a run, by identity, so that no output replaces one of
// them; and what kind of file an input is.
#pragma once

#include "fitshost/base/Files.hpp"
#include "fitshost/pictures/PictureFormats.hpp"

#include <string>
#include <utility>
#include <vector>

namespace fitscli {

// "-" is standard input among the inputs and standard output among the
// outputs, each the file the shell opened for it (convert - x < x, or
// convert x - >> x); a pipe or a terminal is no file a run could replace.
class Inputs {
public:
    explicit Inputs(const std::vector<std::string>& names);
    // The user's name of the input that `out` is, or nullptr.
    [[nodiscard]] const std::string* find(const std::string& out) const;
    // Throws ToolError (kExitUsage; StandardOutputIsAnInput for "-") when
    // `out` is one of the inputs.
    void refuseAsOutput(const std::string& out) const;

private:
    std::vector<std::pair<fitshost::FileId, std::string>> ids_;
};

// The kind of an input: a file's by its extension, or FITS by its content
// when the extension is unknown (x.fits.gz, x.fits.fz); "-" (standard
// input) is FITS unless the output is, in which case it is a picture whose
// kind its first bytes tell.
[[nodiscard]] fitshost::FileKind inputKind(const std::string& in, fitshost::FileKind outKind);

}  // namespace fitscli
