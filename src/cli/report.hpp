#pragma once

// Failures a command shows in its own Error line. The returned error is
// marked as shown, so the program fails with exit status 1 and the runner
// does not print it a second time.

#include <string>
#include <string_view>

#include "cli/app.hpp"
#include "common/error.hpp"

namespace zun::cli {

// Prints `text` in the Error style; the error carries the same text.
Error reportError(std::string text);

// Prints "<context>: <cause>" in the Error style; the error carries that text
// and keeps `cause`.
Error reportError(const Error& cause, std::string_view context);

// Succeeds in a project directory. Elsewhere prints "not in a project
// directory" and fails: the command has nothing to act on.
Status requireProject(const App& app);

}  // namespace zun::cli
