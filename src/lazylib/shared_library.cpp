#include "lazylib/shared_library.hpp"

#include <dlfcn.h>
#include <git2/version.h>

#include <mutex>
#include <utility>

#include "lazylib/lazylib.hpp"

namespace zun::lazylib {
namespace {

struct Names {
    std::mutex mutex;
    std::string curl = defaultCurlLibrary();
    std::string git2 = defaultGit2Library();
};

Names& names() {
    static Names instance;
    return instance;
}

}  // namespace

bool SharedLibrary::open(const std::string& file) {
    file_ = file;
    // RTLD_NOW: a library with an unresolvable dependency fails here, once,
    // rather than in the middle of a later call.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        error_ = "cannot load " + file + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    return true;
}

void* SharedLibrary::find(const char* name) {
    if (handle_ == nullptr) return nullptr;
    dlerror();
    void* address = dlsym(handle_, name);
    if (address == nullptr) error_ = "cannot load " + file_ + ": it has no function " + name;
    return address;
}

std::string defaultCurlLibrary() { return "libcurl.so.4"; }

// The header we compile against names the ABI we expect.
std::string defaultGit2Library() { return "libgit2.so." LIBGIT2_SOVERSION; }

void useLibraryNames(std::string curl, std::string git2) {
    std::lock_guard lock(names().mutex);
    names().curl = std::move(curl);
    names().git2 = std::move(git2);
}

std::string curlLibraryName() {
    std::lock_guard lock(names().mutex);
    return names().curl;
}

std::string git2LibraryName() {
    std::lock_guard lock(names().mutex);
    return names().git2;
}

}  // namespace zun::lazylib
