#pragma once

// The wordings of failures shared by the commands and the application layer.

#include <string_view>

#include "common/error.hpp"

namespace zun::project {

// "<context>: <cause>", keeping the cause (its sentinels and hint).
Error contextError(const Error& cause, std::string_view context);

// contextError on one line: the database server's messages come with hints
// on lines of their own, which are joined with a space (their indentation
// dropped).
Error oneLineError(const Error& cause, std::string_view context);

}  // namespace zun::project
