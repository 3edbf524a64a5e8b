#include "incus/server.hpp"

namespace zun::incus {

namespace {

// The metadata of a successful GET as an object.
Result<nlohmann::json> getObject(Client& client, const std::vector<std::string>& path) {
    auto envelope = client.Query("GET", path);
    if (!envelope) return fail(envelope.error());
    if (!envelope->metadata.is_object()) return fail(errorf("the daemon's answer has no object"));
    return envelope->metadata;
}

std::string text(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::uint64_t count(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

// The network a nic device attaches to.
std::string nicNetwork(const nlohmann::json& device) {
    std::string network = text(device, "network");
    return network.empty() ? text(device, "parent") : network;
}

}  // namespace

Result<ServerInfo> GetServerInfo(Client& client) {
    auto metadata = getObject(client, {"/1.0"});
    if (!metadata) return fail(metadata.error());
    ServerInfo info;
    info.auth = text(*metadata, "auth");
    auto environment = metadata->find("environment");
    if (environment != metadata->end() && environment->is_object()) {
        info.version = text(*environment, "server_version");
        info.serverName = text(*environment, "server_name");
        info.storageDriver = text(*environment, "storage");
        auto clustered = environment->find("server_clustered");
        info.clustered = clustered != environment->end() && clustered->is_boolean() && clustered->get<bool>();
    }
    return info;
}

Result<DefaultProfile> GetDefaultProfile(Client& client) {
    auto metadata = getObject(client, {"/1.0/profiles/default"});
    if (!metadata) return fail(metadata.error());
    DefaultProfile profile;
    auto devices = metadata->find("devices");
    if (devices == metadata->end() || !devices->is_object()) return profile;
    for (const auto& [name, device] : devices->items()) {
        if (!device.is_object()) continue;
        const std::string type = text(device, "type");
        if (type == "nic" && (profile.nicDevice.empty() || name == "eth0")) {
            profile.nicDevice = name;
            profile.network = nicNetwork(device);
        }
        if (type == "disk" && text(device, "path") == "/") profile.rootPool = text(device, "pool");
    }
    return profile;
}

Result<NetworkInfo> GetNetwork(Client& client, const std::string& name) {
    auto metadata = getObject(client, {"/1.0/networks/", name});
    if (!metadata) return fail(metadata.error());
    NetworkInfo info;
    info.type = text(*metadata, "type");
    auto managed = metadata->find("managed");
    info.managed = managed != metadata->end() && managed->is_boolean() && managed->get<bool>();
    auto config = metadata->find("config");
    if (config != metadata->end() && config->is_object()) info.ipv4Address = text(*config, "ipv4.address");
    return info;
}

Result<PoolSpace> GetPoolSpace(Client& client, const std::string& pool) {
    auto metadata = getObject(client, {"/1.0/storage-pools/", pool, "resources"});
    if (!metadata) return fail(metadata.error());
    PoolSpace space;
    auto found = metadata->find("space");
    if (found != metadata->end() && found->is_object()) {
        space.used = count(*found, "used");
        space.total = count(*found, "total");
    }
    return space;
}

Result<InstanceIdmap> GetInstanceIdmap(Client& client, const std::string& name) {
    auto metadata = getObject(client, {"/1.0/instances/", name});
    if (!metadata) return fail(metadata.error());
    InstanceIdmap idmap;
    idmap.status = text(*metadata, "status");
    auto config = metadata->find("config");
    if (config != metadata->end() && config->is_object()) {
        idmap.raw = text(*config, "raw.idmap");
        idmap.current = text(*config, "volatile.idmap.current");
    }
    return idmap;
}

Result<bool> ImageAliasExists(Client& client, const std::string& alias) {
    auto envelope = client.GET({"/1.0/images/aliases/", alias});
    if (!envelope) return fail(envelope.error());
    if (envelope->type != "error") return true;
    if (envelope->error_code == 404) return false;
    return fail(errorf("API error {}: {}", envelope->error_code, envelope->error));
}

Result<std::string> GetInstanceSetting(Client& client, const std::string& name, const std::string& key) {
    auto metadata = getObject(client, {"/1.0/instances/", name});
    if (!metadata) return fail(metadata.error());
    auto config = metadata->find("expanded_config");
    if (config == metadata->end() || !config->is_object()) return std::string();
    return text(*config, key.c_str());
}

}  // namespace zun::incus
