/*
 * Builds the command line on a CLI11 app: global options, then the info, header, load and convert
 * commands, each with its help text and value checks. The options write straight into an Arguments
 * object that the caller owns, so defineCommandLine has to run before the parse, and both the app
 * and that object must outlive it. After a parse, shareCommonOptions hands the global flags to the
 * commands, and inputPrefix uses the stored command pointers to tell which input a failure
 * concerns. unknownCommand and jsonAsked read the raw argv instead and need no finished parse.
 */
#include "cli/Arguments.hpp"

#include "cli/Installed.hpp"
#include "fitshost/base/Budget.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/module/Module.hpp"
#include "fitshost/pictures/png/PngEncoder.hpp"

#include <charconv>
#include <string_view>

namespace fitscli {
namespace {

using namespace fitshost;

// The exit codes and every status of the tool's own (Errors.hpp), in lines
// of at most 100 columns.
std::string exitCodes() {
    std::string text =
        "Exit codes:\n"
        "  0  success\n"
        "  1  the filter refused the file or failed; the message names the problem and its status code\n"
        "  2  the command line makes no sense\n"
        "  3  a file the tool reads or writes itself is missing, unreadable, not a picture, or not writable\n"
        "  4  the filter module could not be loaded\n"
        "  5  one or more files of a batch failed\n";
    // This paragraph is built as one long string and wrapped below, because its length follows the
    // kHostStatuses table; the list above it is fixed and broken by hand.
    std::string words =
        "With --json every failure prints one object with a status that is never 0: the filter's status, or "
        "one of the tool's own:";
    const std::size_t count = std::size(kHostStatuses);
    for (std::size_t i = 0; i < count; ++i) {
        // Entries are joined as " status meaning" with a semicolon after each but the last, which
        // gets the full stop.
        words += " " + std::to_string(kHostStatuses[i].status) + " " + kHostStatuses[i].meaning +
                 (i + 1 == count ? "." : ";");
    }
    constexpr std::size_t kColumns = 100;
    std::string line;
    // Greedy wrap: take the text up to the next space, add it to the line if it still fits,
    // otherwise flush the line and start a new one with it.
    for (std::size_t at = 0; at < words.size();) {
        const std::size_t space = words.find(' ', at);
        const std::string word =
            words.substr(at, space == std::string::npos ? std::string::npos : space - at);
        // The 1 is the joining space. A line of 95 characters takes a word of 4 (95 + 1 + 4 = 100)
        // but not one of 5. A word longer than the limit still gets a line of its own, since an
        // empty line is not flushed.
        if (!line.empty() && line.size() + 1 + word.size() > kColumns) {
            text += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = space == std::string::npos ? words.size() : space + 1;
    }
    // The loop flushes a line only when the next word does not fit, so the last line is still
    // pending here.
    return text + line + "\n";
}

constexpr const char* kOrientation =
    "Rows: the filter delivers rows in file order (orientation 4); FITS counts rows from the bottom of\n"
    "the picture, so the first row of a FITS file becomes the bottom row of a PNG, and a picture saved\n"
    "as FITS stores its bottom row first.\n";

// unknownCommand compares against these names, so they must match the add_subcommand calls below;
// a command added there but not here would be reported as unknown.
constexpr const char* kCommands[] = {"info", "header", "load", "convert"};

// --jobs N: a whole number, at least 1.
CLI::Validator atLeastOne() {
    // A CLI11 validator accepts by returning an empty string and refuses by returning the message
    // to show.
    return CLI::Validator(
        [](std::string& text) {
            int value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // from_chars stops at the first character that is no digit, so "4x" parses as 4 but
            // leaves end before the x and is refused. Empty text, a leading space or plus sign,
            // and a number too large for int are refused here too; "0" and "-3" parse and fail the
            // next test.
            if (error != std::errc() || end != text.data() + text.size()) {
                return "must be a whole number, at least 1, not " + text;
            }
            return value >= 1 ? std::string() : "must be at least 1, not " + text;
        },
        "N");
}

}  // namespace

// The parser stores --quiet in args.common alone, so a copy made before the parse would give the
// commands only the defaults.
void Arguments::shareCommonOptions() { info.common = header.common = load.common = convert.common = common; }

// The command pointers are null until defineCommandLine has run, hence the null tests. For
// "convert a.fits b.png" the result is "a.fits: "; for "info -" it is "standard input: ".
std::string Arguments::inputPrefix() const {
    std::string name;
    if (infoCommand != nullptr && infoCommand->parsed()) name = info.file;
    if (headerCommand != nullptr && headerCommand->parsed()) name = header.file;
    if (loadCommand != nullptr && loadCommand->parsed()) name = load.file;
    // A batch has many inputs and no single one to name, so a non-empty outDir leaves the name
    // empty. The test on files guards the index below.
    if (convertCommand != nullptr && convertCommand->parsed() && convert.outDir.empty() &&
        !convert.files.empty()) {
        name = convert.files[0];
    }
    if (name.empty()) return {};
    return (name == "-" ? std::string("standard input") : name) + ": ";
}

namespace {

// The help texts the commands share.
constexpr const char* kAsIsHelp =
    "hand the file to the filter exactly as it is: no decompression (gzip, bzip2, xz), no "
    "tile-compressed images, no images behind an empty primary, no physical values; 1-D arrays and "
    "images without their data stay the filter's pages";
// Shared by info, load and convert; header has its own --page text, because there the page picks
// an HDU and clamping comes with a note.
constexpr const char* kPageHelp =
    "1-based page; values outside 1..pages reach the filter as given and are clamped by it";

// --module, --memory and --quiet, before the command.
void defineGlobalOptions(CLI::App& app, Arguments& args) {
    app.add_option("--module", args.modulePath,
                   std::string("the filter module to load (default: the installed module, ") +
                       installedModuleRelativeDir() + "/" + kModuleFileName + " from the program's folder)");
    // The check only tests the text: args.memory keeps it as typed, to be turned into a size
    // later. When the option is repeated the last one wins, where CLI11 would otherwise refuse the
    // repetition. The default size in the help is computed on the running machine as the options
    // are defined.
    app.add_option("--memory", args.memory,
                   "memory the run may hold for its inputs and pictures, shared by a batch's jobs, "
                   "with K, M or G as in 512M (default: the environment variable " +
                       std::string(kMemoryVariable) +
                       " in the same form, which the desktop's image loader reads too; without it, half "
                       "of physical memory, " +
                       formatSize(defaultMemoryLimit()) + ")")
        ->type_name("SIZE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(CLI::Validator(
            [](std::string& text) {
                return parseMemorySize(text) ? std::string() : "not a size such as 512M or 2G: " + text;
            },
            ""));
    app.add_flag("-q,--quiet", args.common.quiet,
                 "no progress and no notes: only errors go to standard error");
}

void defineInfo(CLI::App& app, Arguments& args, const std::string& codes) {
    InfoArgs& info = args.info;
    // The pointer is kept in args so that inputPrefix can ask, after the parse, whether this
    // command was the one given.
    auto* infoCmd = args.infoCommand = app.add_subcommand("info", "describe a FITS file's pages (fltInfo)");
    infoCmd->add_option("FILE", info.file, "the FITS file, or - for standard input")->required();
    auto* infoPage = infoCmd->add_option("--page", info.page, kPageHelp);
    auto* infoJson = infoCmd->add_flag(
        "--json", info.json,
        "print one JSON object for the page (page 1 without --page): status, formatCode, width, height, "
        "bitsPerPixel, byteSize, orientation, colorOrder, pageNumber, totalPages, loadable (false for a "
        "page no bitmap can hold, such as one with a negative axis, with the reason in notLoadable), "
        "source (what the program did: as-is, gzip, bzip2, xz, extension N, tile-compressed, primary, "
        "with \", physical values\" for a page whose values the program reads itself) and, for a page "
        "of its own, origin; for a page of physical values status, width, height, bitpix, planes, "
        "pageNumber, totalPages, loadable (false: the filter delivers none), notLoadable, source and "
        "origin; or status and error");
    // CLI11 records an exclusion on both options, so --all-pages together with --page or --json is
    // refused in whichever order they come.
    infoCmd
        ->add_flag("--all-pages", info.allPages,
                   "list every page; without it the listing stops after " + std::to_string(kInfoPagesListed) +
                       " pages and says how many more there are")
        ->excludes(infoPage)
        ->excludes(infoJson);
    infoCmd
        ->add_option("--jobs", info.jobs,
                     "with --all-pages: pages described at once (default: the number of cores)")
        ->check(atLeastOne());
    infoCmd->add_flag("--as-is", info.asIs, kAsIsHelp);
    infoCmd->footer(codes);
}

void defineHeader(CLI::App& app, Arguments& args, const std::string& codes) {
    HeaderArgs& header = args.header;
    auto* headerCmd = args.headerCommand =
        app.add_subcommand("header",
                           "print the cards of a FITS file's headers, one HDU (the primary unless --hdu or "
                           "--page names another) or every one");
    headerCmd->add_option("FILE", header.file, "the FITS file, or - for standard input")->required();
    auto* hdu = headerCmd->add_option(
        "--hdu", header.hdu, "the HDU, counted as astropy counts them: 0 the primary, N extension N");
    // With the exclusions here and on --all, at most one of --hdu, --page and --all can be given.
    // The two numbers count differently: --hdu starts at 0 with the primary, --page at 1 with
    // info's listing.
    auto* page = headerCmd
                     ->add_option("--page", header.page,
                                  "the HDU that page N of info's listing shows; values outside 1..pages are "
                                  "clamped, with a note")
                     ->excludes(hdu);
    headerCmd
        ->add_flag("--all", header.all,
                   "every HDU, each after a line that names it (HDU 2 (extension 2, SCI, tile-compressed)) "
                   "and apart from the next by a blank line")
        ->excludes(hdu)
        ->excludes(page);
    headerCmd->add_flag(
        "--json", header.json,
        "print the cards as a JSON list of {keyword, value, comment} with typed values (a string, true or "
        "false, a number, null for none, [re, im] for a complex one; an integer beyond 64 bits as a string "
        "of digits), \"unparsable\": true on a card whose value cannot be read as written; with --all, a "
        "list of {hdu, origin, cards}; or status and error");
    headerCmd->add_flag("--stored", header.stored,
                        "for a tile-compressed image, the cards of the table that stores it rather than "
                        "the image's own");
    headerCmd->footer(codes);
}

void defineLoad(CLI::App& app, Arguments& args, const std::string& codes) {
    LoadArgs& load = args.load;
    auto* loadCmd = args.loadCommand =
        app.add_subcommand("load", "load one page and write the rows the filter delivers (fltLoad)");
    loadCmd->add_option("FILE", load.file, "the FITS file, or - for standard input")->required();
    loadCmd->add_option("--page", load.page, kPageHelp);
    // Required, so a load without a destination for its rows already fails in the parse.
    loadCmd
        ->add_option(
            "--raw", load.raw,
            "write every delivered row, concatenated in delivery order, exactly as received, to FILE "
            "(- for standard output); a load that fails before delivering a row leaves FILE alone")
        ->required();
    loadCmd->add_flag("--json", load.json,
                      "print one JSON object: status, pageNumber, rows, orientation, colorOrder");
    loadCmd->add_flag("--as-is", load.asIs, kAsIsHelp);
    loadCmd->footer(codes);
}

void defineConvert(CLI::App& app, Arguments& args, const std::string& codes) {
    ConvertArgs& convert = args.convert;
    auto* convertCmd = args.convertCommand = app.add_subcommand(
        "convert", "convert FITS to PNG/PGM/PPM/PAM or PNG/PGM/PPM/PAM to FITS, by file extension");
    // The parser asks only for at least one name. How the names are read depends on --out-dir: all
    // of them are inputs with it, IN and OUT without it.
    convertCmd
        ->add_option("FILES", convert.files,
                     "IN OUT; or, with --out-dir, the files to convert. IN may be - for standard input: "
                     "FITS, or a picture when OUT is FITS; OUT may be - for standard output, with --format")
        ->required();
    auto* pageOpt = convertCmd->add_option("--page", convert.page, kPageHelp);
    convertCmd->add_flag("--all-pages", convert.allPages, "write every page, as OUT-1.png, OUT-2.png, ...")
        ->excludes(pageOpt);
    // convert.bits stays empty when the option is absent, which keeps "the picture's own depth"
    // distinct from an explicit 8 or 16.
    convertCmd
        ->add_option("--bits", convert.bits,
                     "depth of the FITS file written: 8 or 16 for grey pictures (default: the picture's), "
                     "32 for colour pictures (stored as grey, 100 x luma)")
        ->check(CLI::IsMember({8, 16, 32}));
    convertCmd
        ->add_option("--jobs", convert.jobs,
                     "files of a batch, or pages of --all-pages, converted at once; for one page, the "
                     "threads that compress its PNG (default: the number of cores)")
        ->check(atLeastOne());
    // CLI11 runs the check before the callback, so parsePngLevel sees only these four names; one
    // added to the check must be known there too, as its result is dereferenced. The lambda refers
    // to the object inside args, not to the local reference, and so stays valid when the parse
    // runs after this function has returned.
    convertCmd
        ->add_option_function<std::string>(
            "--png-level", [&convert](const std::string& name) { convert.pngLevel = *parsePngLevel(name); },
            std::string("PNG compression, quickest to smallest: ") + pngLevelNames() + " (default: default)")
        ->check(CLI::IsMember({"fastest", "fast", "default", "small"}));
    convertCmd->add_option("--out-dir", convert.outDir,
                           "batch: convert every file into DIR, FITS to --format, pictures to .fits");
    // The check admits fits for a single conversion; runBatch refuses it later, since a batch uses
    // the format for what FITS files become. The option stays empty when absent, and the batch
    // fills in png itself.
    convertCmd
        ->add_option(
            "--format", convert.format,
            "the kind of OUT whatever its name, needed when OUT is -: png, pgm, ppm, pam or fits; in "
            "a batch, the picture format FITS files become (default png)")
        ->check(CLI::IsMember({"png", "pgm", "ppm", "pam", "fits"}));
    // Kept as plain text with no check here, because an interval and a transfer function can be
    // combined; viewOptions takes them apart and throws a usage error when they make no sense.
    convertCmd->add_option(
        "--stretch", convert.stretch,
        "FITS to picture: map the page's physical values (BSCALE x stored + BZERO; blanks, which are "
        "BLANK, NaN and +-Inf, left out) to 8-bit grey levels for viewing, as INTERVAL[,TRANSFER]: the "
        "interval none (the default: 8-, 16- and 32-bit pages as the filter delivers them; "
        "floating-point and 64-bit pages and cubes their finite range over 16 bits), minmax, "
        "percentile (see --clip) or zscale; the transfer function linear (the default), sqrt, "
        "log or asinh; a transfer function alone stretches from minimum to maximum. Blanks are "
        "transparent in PNG and PAM, black in PGM and PPM");
    convertCmd->add_option(
        "--clip", convert.clip,
        "percentile stretch: LOW,HIGH, the percentiles that become black and white (default "
        "0.5,99.5)");
    // Both bounds are included: 65535 is accepted, 0 and 65536 are refused.
    convertCmd
        ->add_option("--thumbnail", convert.thumbnail,
                     "FITS to picture: scale the page (after the stretch) so that its longer side is N "
                     "pixels, each pixel the mean of the page's pixels under it")
        ->check(CLI::Range(1, 65535));
    // Both bounds need the same 64-bit type for CLI11's Range template. Only the lower one
    // restricts anything; whether the cube has such a plane is known only once the file is read.
    convertCmd
        ->add_option("--plane", convert.plane,
                     "FITS to picture: show plane N (from 1) of a cube alone, in grey; without it a cube of "
                     "three planes is a colour picture (red, green, blue) and any other cube shows its first")
        ->check(CLI::Range(int64_t{1}, int64_t{INT64_MAX}));
    convertCmd
        ->add_option("--stretch-planes", convert.stretchPlanes,
                     "the stretch of a colour cube: linked (the default: one interval for the three planes, "
                     "which keeps the colours' balance) or separate (each plane its own)")
        ->check(CLI::IsMember({"linked", "separate"}));
    // The match is case-sensitive, so "rggb" is refused. Without the option the string stays
    // empty, which stands for auto.
    convertCmd
        ->add_option(
            "--debayer", convert.debayer,
            "a camera's colour mosaic: auto (the default: frames with a BAYERPAT card shown in colour, "
            "the pattern moved by XBAYROFF, YBAYROFF and ROWORDER), none (grey, as stored), or "
            "RGGB, BGGR, GRBG, GBRG (every page demosaiced with that pattern at its first stored "
            "pixel); demosaiced by gradient-corrected interpolation, sharper than bilinear")
        ->check(CLI::IsMember({"auto", "none", "RGGB", "BGGR", "GRBG", "GBRG"}));
    convertCmd->add_flag("--as-is", convert.asIs, kAsIsHelp);
    convertCmd->footer(std::string(kOrientation) + "\n" + codes);
}

}  // namespace

void defineCommandLine(CLI::App& app, Arguments& args) {
    app.name("fitsfilter");
    // The module has no version entry point: the program names its own
    // version and the module file it loads, which is the one installed with
    // it unless --module names another.
    app.set_version_flag("--version", [&app] {
        // Asks the option itself rather than args.modulePath: CLI11 stores values in the order the
        // options were defined, and --version comes before --module, so the field may still be
        // empty here.
        const CLI::Option* given = app.get_option("--module");
        const std::string named = given->count() > 0 ? given->as<std::string>() : std::string();
        const std::string version = programVersion();
        std::string text = "fitsfilter " + version + "\nmodule: ";
        // The module is loaded just to report its path. If that fails, the error text takes the
        // path's place after "module: ", and the program's version is still printed.
        try {
            const Module module(named.empty() ? defaultModulePath(programModuleLocation()).string() : named);
            text += module.path() +
                    (named.empty() ? " (built with fitsfilter " + version + ")" : " (named by --module)");
        } catch (const ToolError& e) {
            text += escapeControls(e.what());
        }
        return text;
    });
    // Built once and passed to each command, so the main help and the commands' help end with the
    // same list.
    const std::string codes = exitCodes();
    app.footer(std::string("\n") + kOrientation + "\n" + codes);
    // Exactly one command: a line with none is refused as well as one with two.
    app.require_subcommand(1);
    // Lets global options stand after the command, as in "info a.fits --quiet". Subcommands copy
    // this setting when they are created, so it must come before the define calls below.
    app.fallthrough();

    defineGlobalOptions(app, args);
    defineInfo(app, args, codes);
    defineHeader(app, args, codes);
    defineLoad(app, args, codes);
    defineConvert(app, args, codes);
}

// The first word of the command line that is neither an option nor the
// value of one of `app`'s options, when it names no command.
std::optional<std::string> unknownCommand(const CLI::App& app, int argc, char** argv) {
    // Starts at 1 to skip the program's name. For "--memory 1G inof a.fits" it passes over
    // --memory and 1G and returns "inof".
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return std::nullopt;
        if (arg.starts_with("-")) {
            // "--name value": the value is no command.
            const CLI::Option* option =
                arg.find('=') == std::string_view::npos ? app.get_option_no_throw(std::string(arg)) : nullptr;
            // A flag such as -q expects no value, so the word after it is still examined. An
            // option written with "=" carries its value in the same word, and one that `app` does
            // not know is taken to have none; neither skips a word.
            if (option != nullptr && option->get_expected_min() > 0) ++i;
            continue;
        }
        // The first plain word decides: if it is a command the search ends, so file names after it
        // are never mistaken for commands.
        for (const char* command : kCommands) {
            if (arg == command) return std::nullopt;
        }
        return std::string(arg);
    }
    return std::nullopt;
}

// Whether --json is on the command line, before any "--".
bool jsonAsked(int argc, char** argv) {
    // Scans the raw words, so the answer is available even when the parse failed before any
    // command's json field was set. After "--" a word is an argument, so a file named --json does
    // not count.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return false;
        if (arg == "--json") return true;
    }
    return false;
}

}  // namespace fitscli
