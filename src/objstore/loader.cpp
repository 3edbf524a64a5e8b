#include "objstore/loader.hpp"

#include "plugin/loader.hpp"

namespace zun::objstore {
namespace {

constexpr plugin::Spec kSpec{"object store", kPluginFile, kPluginEnv, ZUN_S3_SYMBOL};

plugin::Module& module() {
    static plugin::Module opened(kSpec);
    return opened;
}

}  // namespace

Result<zun_s3_exchange_fn> Plugin() {
    auto entry = module().Entry();
    if (!entry) return fail(entry.error());
    return reinterpret_cast<zun_s3_exchange_fn>(*entry);
}

bool PluginLoaded() { return module().Loaded(); }

}  // namespace zun::objstore
