// Linked into every unit test program: a test program is not beside zun's
// plugin modules, so unless the environment already chooses them, they are
// taken from the build tree. Tests of the loaders set or unset the variables
// themselves (a test's own choice, made at any time, wins over this one).

#include <cstdlib>

namespace {

const bool pluginPathsChosen = [] {
    ::setenv("ZUN_DOWNLOAD_PLUGIN", ZUN_DOWNLOAD_PLUGIN_FILE, 0);
    ::setenv("ZUN_PQ_PLUGIN", ZUN_PQ_PLUGIN_FILE, 0);
    ::setenv("ZUN_CRYPTO_PLUGIN", ZUN_CRYPTO_PLUGIN_FILE, 0);
    ::setenv("ZUN_S3_PLUGIN", ZUN_S3_PLUGIN_FILE, 0);
    ::setenv("ZUN_NET_MODULE", ZUN_NET_MODULE_FILE, 0);
    ::setenv("ZUN_NET_PLAIN_MODULE", ZUN_NET_PLAIN_MODULE_FILE, 0);
    return true;
}();

}  // namespace
