#pragma once

// Errors a command returns about its own failures. Nothing here prints: the
// runner shows every failure once, on standard error.

#include "cli/app.hpp"
#include "common/error.hpp"
#include "project/failure.hpp"

namespace zun::cli {

using project::contextError;
using project::oneLineError;

// Succeeds in a project directory. Elsewhere fails with "not in a project
// directory" (or why the working directory could not be read): the command
// has nothing to act on.
Status requireProject(const App& app);

}  // namespace zun::cli
