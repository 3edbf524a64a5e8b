#pragma once

// Opens a plugin module of zun on first use. A module is a shared object
// that holds what pulls in large libraries (libcurl, libpq, libcrypto) behind
// one versioned C entry point, so that commands which do not need it never
// map those libraries.
//
// Where a module is looked for, first match wins:
//   1. $<env of the module>, when set and not empty (tests, unusual layouts);
//   2. beside the running executable (the build tree);
//   3. <directory of the executable>/InstalledDir()/<file>, the installed
//      layout: bin/zun finds lib/zun/zun-download.so.

#include <atomic>
#include <mutex>
#include <string>

#include "common/error.hpp"

namespace zun::plugin {

// What a module is called and how it is found.
struct Spec {
    const char* what;    // in errors: "cannot load the <what> plugin <path>: <reason>"
    const char* file;    // "zun-download.so"
    const char* env;     // "ZUN_DOWNLOAD_PLUGIN"
    const char* symbol;  // the one entry point, its version in its name or its arguments
};

// Where an installed tree keeps the modules, relative to the program's own
// directory ("../lib/zun" for a /usr/local install).
std::string InstalledDir();

// The file that will be opened (the rules above); empty only when the
// executable's own path cannot be read and no override is set.
std::string Path(const Spec& spec);

// Opens the module at `path` with its libraries bound now, and returns the
// address of its entry point. The module stays open for the life of the
// process. Fails with "cannot load the <what> plugin <path>: <reason>".
Result<void*> Load(const Spec& spec, const std::string& path);

// One module of the process: opened from Path() on the first Entry() and
// kept, also when it could not be opened (the error is the same on every
// call).
class Module {
public:
    explicit Module(const Spec& spec) : spec_(spec) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    Result<void*> Entry();
    // Whether Entry() has opened the module in this process.
    bool Loaded() const { return loaded_; }
    const Spec& spec() const { return spec_; }

private:
    Spec spec_;
    std::once_flag once_;
    Result<void*> entry_;
    std::atomic<bool> loaded_{false};
};

}  // namespace zun::plugin
