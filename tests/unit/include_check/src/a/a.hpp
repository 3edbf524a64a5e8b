#pragma once

// Reaches c only through b: not a declared edge of a.
#include "c/c.hpp"
