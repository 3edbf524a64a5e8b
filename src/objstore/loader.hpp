#pragma once

// Finds and opens the object-store plugin zun-s3.so (the only part of the
// object store linked with libcurl, see zun_s3.h) on the first request, so
// commands that talk to no store never map libcurl. Looked for like every
// plugin module (plugin/loader.hpp): $ZUN_S3_PLUGIN, beside the program,
// then the installed plugin directory.

#include <string>

#include "common/error.hpp"
#include "objstore/zun_s3.h"

namespace zun::objstore {

inline constexpr const char* kPluginFile = "zun-s3.so";
inline constexpr const char* kPluginEnv = "ZUN_S3_PLUGIN";

// The plugin's entry point, opened on the first call and kept for the life of
// the process. Fails with "cannot load the object store plugin <path>: <reason>".
Result<zun_s3_exchange_fn> Plugin();

// Whether Plugin() has opened the plugin in this process.
bool PluginLoaded();

}  // namespace zun::objstore
