#pragma once

// Errors a command returns about its own failures. Nothing here prints: the
// runner shows every failure once, on standard error.

#include <string_view>

#include "cli/app.hpp"
#include "common/error.hpp"

namespace zun::cli {

// "<context>: <cause>", keeping the cause (its sentinels and hint).
Error contextError(const Error& cause, std::string_view context);

// contextError on one line: the database server's messages come with hints
// on lines of their own, which are joined with a space (their indentation
// dropped).
Error oneLineError(const Error& cause, std::string_view context);

// Succeeds in a project directory. Elsewhere fails with "not in a project
// directory" (or why the working directory could not be read): the command
// has nothing to act on.
Status requireProject(const App& app);

}  // namespace zun::cli
