#pragma once

// Failures a command shows in its own Error line. The error returned for
// them has no text, so the program fails with exit status 1 and the runner
// prints nothing more: every failure is printed once.

#include <string>
#include <string_view>

#include "cli/app.hpp"
#include "common/error.hpp"

namespace zun::cli {

// The error of a failure the command has already printed.
Error shownFailure();

// Prints `text` in the Error style; returns shownFailure().
Error reportError(std::string_view text);

// Prints "<context>: <cause>" in the Error style; returns shownFailure().
Error reportError(const Error& cause, std::string_view context);

// Like reportError(cause, context), on one line: the database server's
// messages come with hints on lines of their own, which are joined with a
// space (their indentation dropped). The returned error keeps the cause.
Error reportOneLine(const Error& cause, std::string_view context);

// Succeeds in a project directory. Elsewhere prints "not in a project
// directory" and fails: the command has nothing to act on.
Status requireProject(const App& app);

}  // namespace zun::cli
