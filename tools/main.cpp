// fitsfilter: a host program for the FITS filter module. It loads the
// module at run time, as an imaging toolkit would, and converts FITS images
// to PNG, PGM, PPM and PAM and back.
#include "tools/Budget.hpp"
#include "tools/Commands.hpp"
#include "tools/Errors.hpp"
#include "tools/Module.hpp"
#include "tools/TempOutput.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

#ifndef FITSFILTER_VERSION
// Has to be a string literal: the description in main joins it to its neighbours at compile time.
#define FITSFILTER_VERSION "unknown"
#endif

namespace {

// Shown in the help of the program and of each subcommand. The numbers are written out by hand, so
// a change to the kExit constants or to the catch blocks in main needs a change here too.
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the filter refused the file or failed; the message names the problem and its status code\n"
    "  2  the command line makes no sense\n"
    "  3  a file the tool reads or writes itself is missing, unreadable, not a picture, or not writable\n"
    "  4  the filter module could not be loaded\n"
    "  5  one or more files of a batch failed\n";

// In a picture of 3 rows, the first row of the FITS file is row 3 of the PNG, and the other way
// round when saving as FITS.
constexpr const char* kOrientation =
    "Rows: the filter delivers rows in file order (orientation 4); FITS counts rows from the bottom of\n"
    "the picture, so the first row of a FITS file becomes the bottom row of a PNG, and a picture saved\n"
    "as FITS stores its bottom row first.\n";

} // namespace

// Declares the command line, parses it, then runs one command whose return value becomes the exit
// code. CLI11 keeps references to the local variables bound below and fills them in app.parse, so
// they hold only their defaults until then.
int main(int argc, char** argv)
{
    using namespace fitstool;
    // The umask belongs to the whole process, so this comes first, before a command can start
    // threads that create files.
    rememberUmask();

    CLI::App app{"fitsfilter " FITSFILTER_VERSION
                 ": reads FITS images through the FITS filter module and converts them to PNG, PGM, PPM or PAM, "
                 "and pictures to FITS."};
    app.name("fitsfilter");
    app.set_version_flag("--version", std::string("fitsfilter ") + FITSFILTER_VERSION);
    app.footer(std::string("\n") + kOrientation + "\n" + kExitCodes);
    // Exactly one subcommand must be given; the dispatch at the end relies on this when it takes
    // "neither info nor load" to mean convert.
    app.require_subcommand(1);
    // Lets a subcommand pass options it doesn't know up to the program, so --memory and --module
    // also work after it, as in "info a.fits --memory 512M".
    app.fallthrough();

    std::string modulePath;
    app.add_option("--module", modulePath,
                   "the filter module to load (default: libfitsfilter.so beside the program, then the build "
                   "tree's and the installed module)");

    std::string memory;
    app.add_option("--memory", memory,
                   "memory the run may hold for its inputs and pictures, shared by a batch's jobs, "
                   "with K, M or G as in 512M (default: half of physical memory, " +
                       formatSize(defaultMemoryLimit()) + ")")
        ->type_name("SIZE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(CLI::Validator(
            [](std::string& text) {
                // To CLI11 an empty string means the value is accepted; other text is the error
                // message and ends the parse as a usage error.
                return parseMemorySize(text) ? std::string() : "not a size such as 512M or 2G: " + text;
            },
            ""));

    const auto asIsHelp =
        "hand the file to the filter exactly as it is: no decompression (gzip, bzip2, xz), no tile-compressed "
        "images, no images behind an empty primary";
    const auto pageHelp = "1-based page; values outside 1..pages reach the filter as given and are clamped by it";

    InfoArgs info;
    auto* infoCmd = app.add_subcommand("info", "describe a FITS file's pages (fltInfo)");
    infoCmd->add_option("FILE", info.file, "the FITS file, or - for standard input")->required();
    infoCmd->add_option("--page", info.page, pageHelp);
    infoCmd->add_flag("--json", info.json,
                      "print one JSON object for the page (page 1 without --page): status, formatCode, width, "
                      "height, bitsPerPixel, byteSize, orientation, colorOrder, pageNumber, totalPages, source "
                      "(what the program did: as-is, gzip, bzip2, xz, extension N, tile-compressed, primary) and, "
                      "for a page of its own, origin; or status and error");
    infoCmd->add_flag("--as-is", info.asIs, asIsHelp);
    infoCmd->footer(kExitCodes);

    LoadArgs load;
    auto* loadCmd = app.add_subcommand("load", "load one page and write the rows the filter delivers (fltLoad)");
    loadCmd->add_option("FILE", load.file, "the FITS file, or - for standard input")->required();
    loadCmd->add_option("--page", load.page, pageHelp);
    loadCmd->add_option("--raw", load.raw,
                        "write every delivered row, concatenated in delivery order, exactly as received")
        ->required();
    loadCmd->add_flag("--json", load.json, "print one JSON object: status, pageNumber, rows, orientation, colorOrder");
    loadCmd->add_flag("--as-is", load.asIs, asIsHelp);
    loadCmd->footer(kExitCodes);

    ConvertArgs convert;
    auto* convertCmd = app.add_subcommand(
        "convert", "convert FITS to PNG/PGM/PPM/PAM or PNG/PGM/PPM/PAM to FITS, by file extension");
    // The parser asks only for at least one path. Whether the list means IN OUT or a batch depends
    // on --out-dir, so the count is not checked here.
    convertCmd->add_option("FILES", convert.files,
                           "IN OUT; or, with --out-dir, the files to convert. IN may be - for standard input: "
                           "FITS, or a picture when OUT is FITS")
        ->required();
    // Kept in a variable so that --all-pages can exclude it; CLI11 applies the exclusion both
    // ways, and giving both options is a usage error.
    auto* pageOpt = convertCmd->add_option("--page", convert.page, pageHelp);
    convertCmd->add_flag("--all-pages", convert.allPages, "write every page, as OUT-1.png, OUT-2.png, ...")
        ->excludes(pageOpt);
    // Only membership in 8, 16 and 32 is checked at this point, since the kind of picture is
    // unknown until the file is read.
    convertCmd->add_option("--bits", convert.bits,
                           "depth of the FITS file written: 8 or 16 for grey pictures (default: the picture's), "
                           "32 for colour pictures (stored as grey, 100 x luma)")
        ->check(CLI::IsMember({8, 16, 32}));
    // Zero is refused, so the default is reached only by leaving the option out.
    convertCmd->add_option("--jobs", convert.jobs, "batch: files converted at once (default: the number of cores)")
        ->check(CLI::PositiveNumber);
    convertCmd->add_option("--out-dir", convert.outDir,
                           "batch: convert every file into DIR, FITS to --format, pictures to .fits");
    convertCmd->add_option("--format", convert.format, "batch: the picture format FITS files become")
        ->check(CLI::IsMember({"png", "pgm", "ppm", "pam"}));
    convertCmd->add_flag("--as-is", convert.asIs, asIsHelp);
    convertCmd->footer(std::string(kOrientation) + "\n" + kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as exceptions, with code 0. app.exit prints the
        // text and returns CLI11's own code, 106 for a missing required option for example, which
        // is folded into kExitUsage to keep to the documented codes.
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    // Worked out before the try block so that the handler can see it.
    const bool json = (infoCmd->parsed() && info.json) || (loadCmd->parsed() && load.json);
    try {
        const Module module(modulePath);
        // The option's check has already refused text that does not parse, so value_or(0) merely
        // unwraps the result.
        MemoryBudget budget(memory.empty() ? defaultMemoryLimit() : parseMemorySize(memory).value_or(0));
        if (infoCmd->parsed()) return runInfo(module, info, budget);
        if (loadCmd->parsed()) return runLoad(module, load, budget);
        return runConvert(module, convert, budget);
    } catch (const ToolError& e) {
        if (json) {
            // The error object goes to standard output, where a caller using --json reads its
            // results; ordered_json keeps status ahead of error.
            std::cout << nlohmann::ordered_json{{"status", e.status()}, {"error", e.what()}}.dump() << '\n';
        } else {
            std::cerr << "fitsfilter: " << e.what() << '\n';
        }
        return e.exitCode();
    } catch (const std::exception& e) {
        // Exceptions that carry no status or exit code of their own, such as std::bad_alloc, end
        // here as plain text.
        std::cerr << "fitsfilter: " << e.what() << '\n';
        return kExitFile;
    }
}
