/*
 * Turns one prepared page into a picture file, and makes the file names, messages and writer
 * options that go with it. writePage first refuses an output that is also an input, then picks a
 * route: a physical page is drawn from its values, a page without a view goes to PGM, PPM or PAM
 * row by row, and the rest is loaded whole, turned if needed, put through the view and encoded.
 * Each route writes to a TempOutput through writeAndCommit, so the target is made final only once
 * the writing has succeeded.
 */
#include "cli/ConvertPage.hpp"

#include "fitshost/module/EntryPoints.hpp"
#include "fitshost/pictures/PictureFormats.hpp"
#include "fitshost/view/PhysicalStretch.hpp"

#include <cstring>
#include <filesystem>
#include <vector>

namespace fitscli {

using namespace fitshost;

namespace {

// A physical page's picture: its values through the stretch (8 bits) or
// their finite range (16 bits), blanks transparent where the format has
// alpha and black elsewhere, then resized as the view asks.
void writePhysicalPage(const PreparedPage& in, const std::string& out, FileKind kind, const ViewOptions& view,
                       const WriteOptions& options) {
    MemoryBudget& budget = in.snapshot().budget();
    const std::string& what = in.snapshot().name();
    const BlankForm blanks =
        kind == FileKind::Png || kind == FileKind::Pam ? BlankForm::Alpha : BlankForm::Black;
    const PhysicalViewOptions shown{view.stretch, view.plane, view.planes, view.debayer};
    const std::optional<std::uint64_t> grey = greyPlaneOf(in.values(), shown);
    // Only a picture of unchanged size can take this path, since resizing is done on a whole
    // picture.
    if (kind == FileKind::Png && grey && !view.size && !view.longerSide) {
        // A grey plane's rows are drawn as the encoder takes them: the
        // picture never exists whole beside the page's values.
        const PhysicalRows rows(in.values(), *grey, view.stretch, blanks, view.threads);
        PngPicture png;
        png.width = static_cast<uint32_t>(rows.width());
        png.height = static_cast<uint32_t>(rows.height());
        png.channels = rows.channels();
        png.bits = rows.bits();
        // The encoder calls this back for bands of rows while png::write runs. It holds rows by
        // reference, so rows must outlive that call.
        png.rows = [&rows](uint32_t first, uint32_t count, uint8_t* band) {
            rows.draw(static_cast<int32_t>(first), static_cast<int32_t>(count), band);
        };
        TempOutput temp(out);
        writeAndCommit(temp, [&] { png::write(png, temp.path(), options); });
        return;
    }
    Image picture = physicalView(in.values(), shown, blanks, &budget, what, view.threads);
    // Tested on the finished picture, whose channel count shows whether planes or a mosaic made it
    // a colour one. Nothing has been written at this point.
    if (kind == FileKind::Pgm && picture.channels >= 3) {
        throw ToolError(kExitUsage,
                        out + ": the page is a colour picture (" +
                            (in.values().planes == 3 ? "three planes" : "a colour mosaic") +
                            "), which PGM cannot hold: write PNG, PPM or PAM, or ask for one plane in grey "
                            "(--plane N, --debayer none)");
    }
    ViewOptions resize = view;
    // physicalView has already applied the stretch, so it is cleared here and viewOf is left with
    // the resizing.
    resize.stretch = StretchMode{};
    const Image image = viewOf(std::move(picture), resize, &budget, what);
    TempOutput temp(out);
    writeAndCommit(temp, [&] { writePicture(image, temp.path(), kind, options); });
}

// The rows of a page shown top row first (ROWORDER = 'TOP-DOWN'), which
// the filter delivers as FITS stores them, bottom row first: each row
// passed on at its mirrored place.
class TurnedRows final : public PictureRows {
public:
    explicit TurnedRows(PictureRows& to) : to_(to) {}
    void begin(int32_t width, int32_t height, int bits) override {
        // The height is needed to mirror a row, so begin has to come before the first row.
        height_ = height;
        to_.begin(width, height, bits);
    }
    // In a page 100 rows high, row 0 goes to place 99 and row 99 to place 0.
    void row(int32_t y, const uint8_t* samples) override { to_.row(height_ - 1 - y, samples); }

private:
    PictureRows& to_;
    int32_t height_ = 0;
};

// Reverses the order of a picture's rows in place.
void turnRows(Image& image) {
    std::vector<uint8_t> spare(image.rowBytes());
    // Swaps rows from both ends inwards. With 5 rows, 0 and 4 then 1 and 3 change places and row 2
    // stays; a picture of one row or none is left as it is.
    for (int32_t top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
        std::memcpy(spare.data(), image.row(top), spare.size());
        std::memcpy(image.row(top), image.row(bottom), spare.size());
        std::memcpy(image.row(bottom), spare.data(), spare.size());
    }
}

}  // namespace

int32_t writePage(const Module& module, const PreparedPage& in, const std::string& out, FileKind kind,
                  const Inputs& inputs, const ViewOptions& view, const WriteOptions& options) {
    inputs.refuseAsOutput(out);
    if (in.physical()) {
        writePhysicalPage(in, out, kind, view, options);
        return in.hostPage();
    }
    int32_t pageNumber = 0;
    // A page number held by the prepared page wins; 0 there means the number the filter reports
    // counts. The lambda reads pageNumber by reference, so call it only after streamPicture or
    // loadPicture has filled it in.
    auto written = [&] { return in.hostPage() != 0 ? in.hostPage() : pageNumber; };
    if (!view.active() && (kind == FileKind::Pgm || kind == FileKind::Ppm || kind == FileKind::Pam)) {
        TempOutput temp(out, TempOutput::Writer::RegularFile);
        writeAndCommit(temp, [&] {
            pnm::RowWriter writer(temp.path(), kind);
            TurnedRows turned(writer);
            PictureRows& rows = in.topDown() ? static_cast<PictureRows&>(turned) : writer;
            streamPicture(module, in.snapshot(), in.filterPage(), pageNumber, rows);
            // Part of the write, so that an error while finishing is raised before the commit.
            writer.finish();
        });
        return written();
    }
    Image image = loadPicture(module, in.snapshot(), in.filterPage(), pageNumber);
    // Turned before the view is applied, so the view works on the picture the right way up.
    if (in.topDown()) turnRows(image);
    if (view.active()) image = viewOf(std::move(image), view, &in.snapshot().budget(), in.snapshot().name());
    TempOutput temp(out);
    writeAndCommit(temp, [&] { writePicture(image, temp.path(), kind, options); });
    return written();
}

WriteOptions writeOptionsFor(const ConvertArgs& args) {
    WriteOptions options;
    options.pngLevel = args.pngLevel;
    options.besideOthers = !args.outDir.empty() || args.allPages;
    // 0 stands for no fixed number of threads. With --all-pages or a batch, --jobs counts the
    // pages or files converted at once, so it is not passed on to the encoder.
    options.threads = options.besideOthers ? 0 : static_cast<unsigned>(args.jobs.value_or(0));
    return options;
}

// Only the last extension is split off: page 3 of dir/a.fits.png is dir/a.fits-3.png.
std::string pageFileName(const std::string& out, int32_t page) {
    const std::filesystem::path p(out);
    std::filesystem::path name = p.stem();
    name += "-" + std::to_string(page);
    name += p.extension();
    return (p.parent_path() / name).string();
}

// For page 2 of a.fits, both "bad data" and "a.fits: bad data" become "a.fits: page 2: bad data",
// while a message that already starts with "a.fits: page 2" is returned unchanged.
std::string pageMessage(const std::string& in, int32_t page, const std::string& message) {
    const std::string prefix = in + ": ";
    const std::string pagePrefix = prefix + "page " + std::to_string(page);
    if (message.rfind(pagePrefix, 0) == 0) return message;
    const std::string rest = message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
    return pagePrefix + ": " + rest;
}

}  // namespace fitscli
