#include "download/loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#ifndef ZUN_PLUGIN_RELATIVE_DIR
#define ZUN_PLUGIN_RELATIVE_DIR "../lib/zun"
#endif

namespace zun::download {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_loaded{false};

Error cannotLoad(const std::string& path, std::string_view reason) {
    return errorf("cannot load the download plugin {}: {}", path, reason);
}

}  // namespace

std::string InstalledPluginDir() { return ZUN_PLUGIN_RELATIVE_DIR; }

std::string PluginPath() {
    if (const char* chosen = std::getenv(kPluginEnv); chosen != nullptr && *chosen != '\0') return chosen;
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    fs::path beside = self.parent_path() / kPluginFile;
    if (::access(beside.c_str(), F_OK) == 0) return beside.string();
    return (self.parent_path() / InstalledPluginDir() / kPluginFile).lexically_normal().string();
}

Result<zun_download_fn> LoadPlugin(const std::string& path) {
    if (path.empty()) return fail(cannotLoad(kPluginFile, "the path of the running program cannot be read"));
    // RTLD_NOW: a plugin whose libraries are missing fails here, once, and
    // names what is missing. RTLD_LOCAL: libcurl's symbols stay out of the
    // program's namespace.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        std::string_view text = reason != nullptr ? reason : "unknown error";
        // dlerror() starts with the path itself: "<path>: cannot open shared object file: ...".
        if (text.starts_with(path + ": ")) text.remove_prefix(path.size() + 2);
        return fail(cannotLoad(path, text));
    }
    ::dlerror();
    void* entry = ::dlsym(handle, ZUN_DOWNLOAD_SYMBOL);
    if (entry == nullptr) {
        ::dlclose(handle);
        return fail(cannotLoad(path, "it has no function " ZUN_DOWNLOAD_SYMBOL));
    }
    // The handle is never closed: libcurl keeps global state and threads of
    // its own (the name resolver) for the life of the process.
    return reinterpret_cast<zun_download_fn>(entry);
}

Result<zun_download_fn> Plugin() {
    static const Result<zun_download_fn> plugin = [] {
        auto opened = LoadPlugin(PluginPath());
        if (opened) g_loaded = true;
        return opened;
    }();
    return plugin;
}

bool PluginLoaded() { return g_loaded; }

}  // namespace zun::download
