#pragma once

// Secrets given on standard input, so that they stay out of the argument list.

#include <string>

#include "common/error.hpp"

namespace zun::cli {

// The first line of standard input without its line ending. Fails when
// standard input cannot be read or is empty.
Result<std::string> ReadSecretLine();

}  // namespace zun::cli
