#include "a/a.hpp"
#include "b/b.hpp"
#include "fmt/format.h"
#include "test_support.hpp"
