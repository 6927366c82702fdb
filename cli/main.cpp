// fitsfilter: a host program for the FITS filter module. It loads the
// module at run time, as an imaging toolkit would, and converts FITS images
// to PNG, PGM, PPM and PAM and back.
#include "cli/Arguments.hpp"
#include "cli/Commands.hpp"
#include "cli/Installed.hpp"
#include "cli/Reports.hpp"
#include "fitshost/base/Budget.hpp"
#include "fitshost/base/Errors.hpp"
#include "fitshost/module/Module.hpp"
#include "fitshost/output/TempOutput.hpp"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>

namespace {

using namespace fitshost;
using namespace fitscli;

// The run's budget: --memory (already checked), else FITSFILTER_MEMORY,
// else the default. A malformed variable is refused as the command line
// would be, since it stands for an option.
MemoryBudget memoryBudget(const std::string& option) {
    if (!option.empty()) return MemoryBudget(parseMemorySize(option).value_or(0));
    if (const std::optional<std::string> variable = memoryVariable()) {
        if (const std::optional<std::uint64_t> size = parseMemorySize(*variable)) {
            return MemoryBudget(*size, kMemoryVariable);
        }
        throw ToolError(kExitUsage, std::string(kMemoryVariable) + "=" + *variable +
                                        ": not a size such as 512M or 2G (the environment variable sets "
                                        "the memory budget, as --memory does)");
    }
    return MemoryBudget(defaultMemoryLimit());
}

// The module --module names, or the default one, which must exist.
std::string modulePathFor(const std::string& option) {
    if (!option.empty()) return option;
    const std::string path = defaultModulePath(programModuleLocation()).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw ToolError(kExitModule, "cannot find the filter module " + path + "; use --module PATH");
    }
    return path;
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, in the
// direction that makes every use fail (standard output read-only), so that
// no file the program opens takes its number and receives its reports, and
// a report to a closed standard output fails as a write.
void occupyClosedStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int runCommand(const Arguments& args, MemoryBudget& budget) {
    // Cards alone need no module: a header is listed whatever the module.
    if (args.headerCommand->parsed()) return runHeader(args.header, budget);
    const Module module(modulePathFor(args.modulePath));
    return args.infoCommand->parsed()   ? runInfo(module, args.info, budget)
           : args.loadCommand->parsed() ? runLoad(module, args.load, budget)
                                        : runConvert(module, args.convert, budget);
}

int run(const Arguments& args) {
    MemoryBudget budget = memoryBudget(args.memory);
    const int code = runCommand(args, budget);
    // A report (a listing, JSON, a batch's summary) that did not reach
    // standard output is a failed write, told on standard error.
    if (const std::optional<std::string> why = standardOutputFailure()) {
        std::cerr << "fitsfilter: standard output: cannot write: " << *why << '\n';
        return code != kExitOk ? code : kExitFile;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    occupyClosedStandardDescriptors();
    rememberUmask();
    cleanUpOnSignals();
    const bool json = jsonAsked(argc, argv);

    CLI::App app{std::string("fitsfilter ") + programVersion() +
                 ": reads FITS images through the FITS filter module and converts them to PNG, PGM, PPM or "
                 "PAM, and pictures to FITS."};
    Arguments args;
    defineCommandLine(app, args);
    if (const auto unknown = unknownCommand(app, argc, argv)) {
        return report(
            ToolError(kExitUsage,
                      "unknown command '" + *unknown +
                          "'; the commands are info, header, load and convert (see fitsfilter --help)"),
            json);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;  // --help, --version
        // The message may quote the command line: it is escaped like every other.
        const int code = report(ToolError(kExitUsage, e.what()), json);
        if (!json) std::cerr << "Run with --help for more information.\n";
        return code;
    }
    args.shareCommonOptions();
    try {
        return run(args);
    } catch (const StandardOutputIsAnInput& e) {
        return report(e, false);
    } catch (const ToolError& e) {
        return report(e, json);
    } catch (const std::bad_alloc&) {
        return report(ToolError(kExitFile, args.inputPrefix() + "out of memory", kHostStatusNoMemory), json);
    } catch (const std::exception& e) {
        return report(ToolError(kExitFile, args.inputPrefix() + e.what()), json);
    }
}
