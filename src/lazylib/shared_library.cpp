#include "lazylib/shared_library.hpp"

#include <dlfcn.h>
#include <git2/version.h>
#include <openssl/opensslv.h>

#include <mutex>
#include <utility>

#include "lazylib/lazylib.hpp"

#define ZUN_TEXT(x) #x
#define ZUN_NUMBER_TEXT(x) ZUN_TEXT(x)

namespace zun::lazylib {
namespace {

struct Names {
    std::mutex mutex;
    LibraryNames files = defaultLibraryNames();
};

Names& names() {
    static Names instance;
    return instance;
}

std::string chosen(std::string LibraryNames::*file) {
    std::lock_guard lock(names().mutex);
    return names().files.*file;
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

LibraryNames defaultLibraryNames() {
    // libcurl's ABI has been 4 for twenty years; the headers name the others'.
    return {"libcurl.so.4", "libgit2.so." LIBGIT2_SOVERSION, "libcrypto.so." ZUN_NUMBER_TEXT(OPENSSL_SHLIB_VERSION)};
}

void useLibraryNames(LibraryNames files) {
    std::lock_guard lock(names().mutex);
    names().files = std::move(files);
}

std::string curlLibraryName() { return chosen(&LibraryNames::curl); }
std::string git2LibraryName() { return chosen(&LibraryNames::git2); }
std::string cryptoLibraryName() { return chosen(&LibraryNames::crypto); }

}  // namespace zun::lazylib
