#include "download/loader.hpp"

#include "plugin/loader.hpp"

namespace zun::download {
namespace {

constexpr plugin::Spec kSpec{"download", kPluginFile, kPluginEnv, ZUN_DOWNLOAD_SYMBOL};

plugin::Module& module() {
    static plugin::Module opened(kSpec);
    return opened;
}

Result<zun_download_fn> asEntry(Result<void*> entry) {
    if (!entry) return fail(entry.error());
    return reinterpret_cast<zun_download_fn>(*entry);
}

}  // namespace

std::string InstalledPluginDir() { return plugin::InstalledDir(); }

std::string PluginPath() { return plugin::Path(kSpec); }

Result<zun_download_fn> LoadPlugin(const std::string& path) { return asEntry(plugin::Load(kSpec, path)); }

Result<zun_download_fn> Plugin() { return asEntry(module().Entry()); }

bool PluginLoaded() { return module().Loaded(); }

}  // namespace zun::download
