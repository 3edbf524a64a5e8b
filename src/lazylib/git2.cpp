// The libgit2 functions zun calls, each forwarding to libgit2 opened on the
// first call. When the library cannot be loaded every call fails with
// GIT_ERROR and git_error_last() reads "cannot load libgit2.so.N: <reason>".

#include <git2.h>

#include <string>

#include "lazylib/lazylib.hpp"
#include "lazylib/shared_library.hpp"

namespace zun::lazylib {
namespace {

struct Git2Api {
    decltype(&::git_libgit2_init) init = nullptr;
    decltype(&::git_libgit2_shutdown) shutdown = nullptr;
    decltype(&::git_error_last) error_last = nullptr;
    decltype(&::git_repository_open_ext) repository_open_ext = nullptr;
    decltype(&::git_repository_free) repository_free = nullptr;
    decltype(&::git_reference_lookup) reference_lookup = nullptr;
    decltype(&::git_reference_resolve) reference_resolve = nullptr;
    decltype(&::git_reference_name) reference_name = nullptr;
    decltype(&::git_reference_free) reference_free = nullptr;
};

struct Git2 {
    bool loaded = false;
    std::string error;  // why it is not loaded
    Git2Api api;
};

Git2 load() {
    Git2 git;
    static SharedLibrary library;
    Git2Api& api = git.api;
    bool ok = library.open(git2LibraryName()) &&  //
              library.bind(api.init, "git_libgit2_init") && library.bind(api.shutdown, "git_libgit2_shutdown") &&
              library.bind(api.error_last, "git_error_last") &&
              library.bind(api.repository_open_ext, "git_repository_open_ext") &&
              library.bind(api.repository_free, "git_repository_free") &&
              library.bind(api.reference_lookup, "git_reference_lookup") &&
              library.bind(api.reference_resolve, "git_reference_resolve") &&
              library.bind(api.reference_name, "git_reference_name") &&
              library.bind(api.reference_free, "git_reference_free");
    git.loaded = ok;
    if (!ok) git.error = library.error();
    return git;
}

Git2& git2() {
    static Git2 instance = load();
    return instance;
}

// What git_error_last() reports when libgit2 cannot be loaded.
const git_error* missingError() {
    static const git_error error{git2().error.data(), GIT_ERROR_OS};
    return &error;
}

// The real functions, or null when libgit2 cannot be loaded.
const Git2Api* real() { return git2().loaded ? &git2().api : nullptr; }

}  // namespace

bool git2Loaded() { return git2().loaded; }

}  // namespace zun::lazylib

using zun::lazylib::real;

extern "C" {

int git_libgit2_init() { return real() != nullptr ? real()->init() : GIT_ERROR; }

int git_libgit2_shutdown() { return real() != nullptr ? real()->shutdown() : GIT_ERROR; }

const git_error* git_error_last() {
    return real() != nullptr ? real()->error_last() : zun::lazylib::missingError();
}

int git_repository_open_ext(git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs) {
    if (real() != nullptr) return real()->repository_open_ext(out, path, flags, ceiling_dirs);
    if (out != nullptr) *out = nullptr;
    return GIT_ERROR;
}

void git_repository_free(git_repository* repo) {
    if (real() != nullptr) real()->repository_free(repo);
}

int git_reference_lookup(git_reference** out, git_repository* repo, const char* name) {
    if (real() != nullptr) return real()->reference_lookup(out, repo, name);
    if (out != nullptr) *out = nullptr;
    return GIT_ERROR;
}

int git_reference_resolve(git_reference** out, const git_reference* ref) {
    if (real() != nullptr) return real()->reference_resolve(out, ref);
    if (out != nullptr) *out = nullptr;
    return GIT_ERROR;
}

const char* git_reference_name(const git_reference* ref) {
    return real() != nullptr ? real()->reference_name(ref) : "";
}

void git_reference_free(git_reference* ref) {
    if (real() != nullptr) real()->reference_free(ref);
}

}  // extern "C"
