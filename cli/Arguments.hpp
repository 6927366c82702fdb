// The program's command line: the options of every command, their help,
// and what a parse leaves for main to run.
#pragma once

#include "cli/Commands.hpp"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace fitscli {

struct Arguments {
    std::string modulePath;  // --module; empty: the default module
    std::string memory;      // --memory, checked; empty: not given
    CommonArgs common;
    InfoArgs info;
    HeaderArgs header;
    LoadArgs load;
    ConvertArgs convert;

    CLI::App* infoCommand = nullptr;
    CLI::App* headerCommand = nullptr;
    CLI::App* loadCommand = nullptr;
    CLI::App* convertCommand = nullptr;

    // Copies the shared options into each command's arguments; after a parse.
    void shareCommonOptions();
    // "NAME: " of the input a failure that no command caught is about; empty
    // when none is (a batch reports each file's failures itself).
    [[nodiscard]] std::string inputPrefix() const;
};

// Defines the program's options on `app`, storing into `args`.
void defineCommandLine(CLI::App& app, Arguments& args);

// The first word of the command line that is neither an option nor the
// value of one of `app`'s options, when it names no command.
[[nodiscard]] std::optional<std::string> unknownCommand(const CLI::App& app, int argc, char** argv);

// Whether --json is on the command line, before any "--".
[[nodiscard]] bool jsonAsked(int argc, char** argv);

}  // namespace fitscli
