#pragma once

// What the daemon tells about itself and its defaults: its version and
// whether it trusts us, the network and storage pool of the default profile
// (the profile every instance zun creates gets), a network, a pool's free
// space, the ID map it applied to an instance, and whether an image alias
// exists.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

// GET /1.0.
struct ServerInfo {
    std::string auth;           // "trusted" or "untrusted"
    std::string version;        // environment.server_version, e.g. "6.0.4"
    std::string serverName;     // environment.server_name
    bool clustered = false;     // environment.server_clustered
    std::string storageDriver;  // environment.storage, e.g. "dir"
};

Result<ServerInfo> GetServerInfo(Client& client);

// The devices of the default profile that instances depend on: the network
// of its first nic device (its `network`, else its `parent`; eth0 first),
// and the pool of its disk device at "/". Empty where there is none.
struct DefaultProfile {
    std::string nicDevice;
    std::string network;
    std::string rootPool;
};

Result<DefaultProfile> GetDefaultProfile(Client& client);

// GET /1.0/networks/<name>.
struct NetworkInfo {
    std::string type;  // "bridge", "macvlan", "physical" ...
    bool managed = false;
    std::string ipv4Address;  // config ipv4.address: "10.0.0.1/24", "none" or ""
};

Result<NetworkInfo> GetNetwork(Client& client, const std::string& name);

// GET /1.0/storage-pools/<name>/resources: space used and total in bytes.
struct PoolSpace {
    std::uint64_t used = 0;
    std::uint64_t total = 0;
};

Result<PoolSpace> GetPoolSpace(Client& client, const std::string& pool);

// GET /1.0/instances/<name>: what the daemon reports of the instance's ID
// mapping. `current` is the map applied at its last start (config key
// volatile.idmap.current, a JSON list), empty when it has none.
struct InstanceIdmap {
    std::string status;  // "Running", "Stopped" ...
    std::string raw;     // raw.idmap, e.g. "both 1000 1001"
    std::string current;
};

Result<InstanceIdmap> GetInstanceIdmap(Client& client, const std::string& name);

// True when the alias exists, false on the daemon's 404; other failures as
// they came.
Result<bool> ImageAliasExists(Client& client, const std::string& alias);

// The value of `key` in the instance's expanded configuration (its own
// settings over its profiles'), "" when it is not set.
Result<std::string> GetInstanceSetting(Client& client, const std::string& name, const std::string& key);

}  // namespace zun::incus
