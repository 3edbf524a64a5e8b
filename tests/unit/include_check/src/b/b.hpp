#pragma once

#include "c/c.hpp"
