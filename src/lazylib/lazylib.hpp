#pragma once

// libcurl, libgit2 and OpenSSL's libcrypto are loaded on the first call of
// one of their functions (see shared_library.hpp). These report and steer
// that loading.

#include <string>

namespace zun::lazylib {

// The files opened.
struct LibraryNames {
    std::string curl;
    std::string git2;
    std::string crypto;
};

// The file names opened by default: the ABI versions of the headers we build
// against.
LibraryNames defaultLibraryNames();

// Opens these files instead of the default ones. Takes effect only for a
// library not yet used; meant for exercising the path where one is missing.
void useLibraryNames(LibraryNames names);

// Whether the library has been loaded (false before its first use and when it
// could not be loaded).
bool curlLoaded();
bool git2Loaded();
bool cryptoLoaded();

}  // namespace zun::lazylib
