#include "plugin/loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#ifndef ZUN_PLUGIN_RELATIVE_DIR
#define ZUN_PLUGIN_RELATIVE_DIR "../lib/zun"
#endif

namespace zun::plugin {
namespace {

namespace fs = std::filesystem;

Error cannotLoad(const Spec& spec, const std::string& path, std::string_view reason) {
    return errorf("cannot load the {} plugin {}: {}", spec.what, path, reason);
}

}  // namespace

std::string InstalledDir() { return ZUN_PLUGIN_RELATIVE_DIR; }

std::string Path(const Spec& spec) {
    if (const char* chosen = std::getenv(spec.env); chosen != nullptr && *chosen != '\0') return chosen;
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    fs::path beside = self.parent_path() / spec.file;
    if (::access(beside.c_str(), F_OK) == 0) return beside.string();
    return (self.parent_path() / InstalledDir() / spec.file).lexically_normal().string();
}

Result<void*> Load(const Spec& spec, const std::string& path) {
    if (path.empty()) return fail(cannotLoad(spec, spec.file, "the path of the running program cannot be read"));
    // RTLD_NOW: a module whose libraries are missing fails here, once, and
    // names what is missing. RTLD_LOCAL: the symbols of its libraries stay
    // out of the program's namespace.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        std::string_view text = reason != nullptr ? reason : "unknown error";
        // dlerror() starts with the path itself: "<path>: cannot open shared object file: ...".
        if (text.starts_with(path + ": ")) text.remove_prefix(path.size() + 2);
        return fail(cannotLoad(spec, path, text));
    }
    ::dlerror();
    void* entry = ::dlsym(handle, spec.symbol);
    if (entry == nullptr) {
        ::dlclose(handle);
        return fail(cannotLoad(spec, path, std::string("it has no function ") + spec.symbol));
    }
    // The handle is never closed: the libraries behind the modules keep
    // global state and threads of their own (libcurl's name resolver,
    // OpenSSL's exit handlers) for the life of the process.
    return entry;
}

Result<void*> Module::Entry() {
    std::call_once(once_, [this] {
        entry_ = Load(spec_, Path(spec_));
        if (entry_) loaded_ = true;
    });
    return entry_;
}

}  // namespace zun::plugin
