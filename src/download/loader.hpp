#pragma once

// Finds and opens the download plugin zun-download.so (the only part of zun
// linked with libcurl, see zun_download.h) on the first download, so that
// commands that download nothing never map libcurl and its libraries.
//
// Where it is looked for (plugin/loader.hpp), first match wins:
//   1. $ZUN_DOWNLOAD_PLUGIN, when set and not empty (tests, unusual layouts);
//   2. beside the running executable (the build tree);
//   3. <directory of the executable>/InstalledPluginDir()/zun-download.so,
//      the installed layout: bin/zun finds lib/zun/zun-download.so.

#include <string>

#include "common/error.hpp"
#include "download/zun_download.h"

namespace zun::download {

inline constexpr const char* kPluginFile = "zun-download.so";
inline constexpr const char* kPluginEnv = "ZUN_DOWNLOAD_PLUGIN";

// Where an installed tree keeps the plugin, relative to the program's own
// directory ("../lib/zun" for a /usr/local install).
std::string InstalledPluginDir();

// The file that will be opened (the rules above); empty only when the
// executable's own path cannot be read and no override is set.
std::string PluginPath();

// The plugin's entry point, opened from PluginPath() on the first call and
// kept for the life of the process (also when it could not be opened: the
// error is the same on every call). Fails with
// "cannot load the download plugin <path>: <reason>".
Result<zun_download_fn> Plugin();

// Opens the plugin at `path` now, without keeping it: for tests of the
// error paths. Same errors as Plugin().
Result<zun_download_fn> LoadPlugin(const std::string& path);

// Whether Plugin() has opened the plugin in this process.
bool PluginLoaded();

}  // namespace zun::download
