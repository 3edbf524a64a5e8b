#pragma once

// libcurl and libgit2 are loaded on the first call of one of their functions
// (see shared_library.hpp). These report and steer that loading.

#include <string>

namespace zun::lazylib {

// The file names opened by default.
std::string defaultCurlLibrary();
std::string defaultGit2Library();

// Opens these files instead of the default ones. Takes effect only before the
// first call into the library concerned; meant for exercising the path where
// a library is missing.
void useLibraryNames(std::string curl, std::string git2);

// Whether the library has been loaded (false before its first use and when it
// could not be loaded).
bool curlLoaded();
bool git2Loaded();

}  // namespace zun::lazylib
