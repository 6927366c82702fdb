// What the program knows of how it was built and where it is installed:
// its version, and where it finds the filter module when --module is not
// given.
#pragma once

#include "fitshost/module/Module.hpp"

#include <string>

namespace fitscli {

// "0.1.0": the project's version the program was built as.
[[nodiscard]] const char* programVersion();

// Where the program looks for the module by default (see
// fitshost::defaultModulePath): the module built beside it when it runs from
// its build tree, the installed one relative to it otherwise.
[[nodiscard]] fitshost::ModuleLocation programModuleLocation();

// The installed module's folder relative to the program's, as the help text
// names it ("../lib/fitsfilter").
[[nodiscard]] const char* installedModuleRelativeDir();

}  // namespace fitscli
