#pragma once

// A shared library opened at run time. Linking libcurl, libgit2 and libcrypto
// directly makes the dynamic loader map and relocate some forty libraries at
// every start, which costs more than everything else a short command does;
// opening them on first use keeps that cost off commands that never reach the
// network, a repository or a digest.

#include <string>

namespace zun::lazylib {

class SharedLibrary {
public:
    SharedLibrary() = default;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    // The library stays loaded for the life of the process: handles and
    // callbacks of it may outlive any owner.
    ~SharedLibrary() = default;

    // Opens `file` with all its symbols bound; false with error() set when it
    // cannot be.
    bool open(const std::string& file);

    // Sets `slot` to the function `name`; false with error() set when the
    // library lacks it.
    template <typename Function>
    bool bind(Function& slot, const char* name) {
        void* address = find(name);
        slot = reinterpret_cast<Function>(address);
        return address != nullptr;
    }

    // "cannot load <file>: <reason>" after a failed open() or bind().
    const std::string& error() const { return error_; }

private:
    void* find(const char* name);

    std::string file_;
    void* handle_ = nullptr;
    std::string error_;
};

// The name chosen by useLibraryNames() or the default.
std::string curlLibraryName();
std::string git2LibraryName();
std::string cryptoLibraryName();

}  // namespace zun::lazylib
