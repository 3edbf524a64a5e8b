// Instance creation and deletion, disk devices and the ID map.

#include "host/text.hpp"
#include "incus/instance.hpp"
#include "incus/server.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

Status CheckImage(Client& client, const std::string& alias) {
    auto exists = ImageAliasExists(client, alias);
    if (!exists) return fail(exists.error());
    if (!*exists) {
        return fail(errorf("image {} not found: build it with zun image build {} (or download it with zun baseupdate)",
                           host::Quote(alias), alias));
    }
    return {};
}

Status Create(Client& client, const std::string& alias, const std::string& name, std::int64_t cpuAllowance,
              const std::string& memory) {
    auto existing = client.GET({"/1.0/instances/", name});
    if (!existing) return fail(existing.error());
    if (existing->type != "error") return fail(ErrInstanceExists);
    if (auto image = CheckImage(client, alias); !image) return image;
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    if (cpuAllowance > 0) config["limits.cpu.allowance"] = fmt::format("{}%", cpuAllowance);
    if (!memory.empty()) config["limits.memory"] = memory;
    // Profiles, devices and the instance type are left out so the daemon's
    // defaults (the default profile with its root disk and eth0) apply.
    nlohmann::ordered_json body = {
        {"name", name},
        {"source", {{"type", "image"}, {"alias", alias}}},
        {"config", config},
        {"start", false},
    };
    if (auto created = client.DoRequest("POST", {"/1.0/instances"}, body); !created) return fail(created.error());
    return {};
}

Status Delete(Client& client, const std::string& name) {
    auto existing = client.GET({"/1.0/instances/", name});
    if (!existing) return fail(existing.error());
    if (existing->type == "error") return fail(ErrInstanceNotFound);
    if (auto deleted = client.DoRequest("DELETE", {"/1.0/instances/", name}); !deleted) return fail(deleted.error());
    return {};
}

Status Rename(Client& client, const std::string& name, const std::string& to) {
    nlohmann::ordered_json body = {{"name", to}};
    if (auto renamed = client.DoRequest("POST", {"/1.0/instances/", name}, body); !renamed) {
        return fail(renamed.error());
    }
    return {};
}

Result<Operation> DeleteInBackground(Client& client, const std::string& name) {
    auto sent = client.Query("DELETE", {"/1.0/instances/", name});
    if (!sent) return fail(sent.error());
    return DecodeOperation(sent->metadata);
}

Status AwaitDeletion(Client& client, const std::string& name, const Operation& deletion) {
    auto existing = client.GET({"/1.0/instances/", name});
    if (existing && existing->type == "error" && existing->error_code == 404) return {};
    if (auto ended = client.Wait(deletion); !ended) return fail(ended.error());
    return {};
}

Status Instance::Mount(Client& client, const std::string& name, const std::string& device, const std::string& source,
                       const std::string& path) const {
    // Only the devices member is sent: the daemon merges a PATCH, and
    // replaces devices by name.
    nlohmann::ordered_json body = {
        {"devices", {{device, {{"type", "disk"}, {"source", source}, {"path", path}}}}},
    };
    if (auto patched = client.DoRequest("PATCH", {"/1.0/instances/", name}, body); !patched) {
        return fail(wrap(patched.error(), "could not set mount: {}", patched.error()));
    }
    return {};
}

Status Instance::SetIdmap(Client& client, const std::string& idmap) const {
    nlohmann::ordered_json body = {{"config", {{"raw.idmap", idmap}}}};
    if (auto patched = client.DoRequest("PATCH", {"/1.0/instances/", Name}, body); !patched) {
        return fail(patched.error());
    }
    return {};
}

}  // namespace zun::incus
