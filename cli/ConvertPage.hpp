// The conversion of one page of a FITS file into a picture file, and the
// rules every written output follows: written beside its target and
// renamed into place, failures naming the user's output, never the
// temporary file.
#pragma once

#include "cli/Commands.hpp"
#include "cli/Inputs.hpp"
#include "fitshost/archive/PreparedInput.hpp"
#include "fitshost/output/TempOutput.hpp"
#include "fitshost/pictures/Image.hpp"
#include "fitshost/view/View.hpp"

#include <cstdint>
#include <string>

namespace fitscli {

// Runs `write`, which writes into `temp`, and translates a ToolError's
// message from the temporary file's name to the target's.
// BudgetContention passes unchanged: the batch runs the job again and the
// message is not shown.
template <typename Write>
void writeInto(const fitshost::TempOutput& temp, Write write) {
    try {
        write();
    } catch (const fitshost::BudgetContention&) {
        throw;
    } catch (const fitshost::ToolError& e) {
        std::string message = e.what();
        if (temp.path() != temp.target()) {
            for (std::size_t at; (at = message.find(temp.path())) != std::string::npos;) {
                message.replace(at, temp.path().size(), temp.target());
            }
        }
        throw fitshost::ToolError(e.exitCode(), message, e.status());
    }
}

// writeInto, then the output made final.
template <typename Write>
void writeAndCommit(fitshost::TempOutput& temp, Write write) {
    writeInto(temp, write);
    temp.commit();
}

// Writes one prepared page as a picture of `kind`; returns the page
// written (the filter clamps the page asked for, the program its own
// pages). PGM, PPM and PAM of the page as the filter gives it are written
// row by row at their places as the rows are delivered, so that no bitmap
// of the page is made (standard output and devices get them through a
// spooled file); a view, and PNG's strips, need the whole picture. A
// physical page is the picture of its values (physicalPicture): blanks
// transparent in PNG and PAM, black in PGM and PPM.
int32_t writePage(const fitshost::Module& module, const fitshost::PreparedPage& in, const std::string& out,
                  fitshost::FileKind kind, const Inputs& inputs, const fitshost::ViewOptions& view,
                  const fitshost::WriteOptions& options);

// The picture writer's options for a conversion: a single conversion uses
// --jobs threads (every core by default); a large file of a batch, or a page
// of --all-pages, may use the cores the others leave idle.
[[nodiscard]] fitshost::WriteOptions writeOptionsFor(const ConvertArgs& args);

// OUT with "-N" before its extension: the name of page N of --all-pages.
[[nodiscard]] std::string pageFileName(const std::string& out, int32_t page);

// "IN: page N: what", from a message that may already name IN or the page.
[[nodiscard]] std::string pageMessage(const std::string& in, int32_t page, const std::string& message);

}  // namespace fitscli
