#pragma once

// Errors a command returns about its own failures. Nothing here prints: the
// runner shows every failure once, on standard error.

#include "common/error.hpp"
#include "project/failure.hpp"

namespace zun::cli {

using project::contextError;
using project::oneLineError;

}  // namespace zun::cli
