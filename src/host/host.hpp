#pragma once

// What download.cpp includes; everything else includes the topic headers
// (process.hpp, files.hpp, text.hpp, facts.hpp, download.hpp) directly.

#include "host/download.hpp"
#include "host/files.hpp"
#include "host/text.hpp"
