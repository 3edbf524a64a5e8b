#pragma once

inline int c() { return 1; }
