// Instance creation and deletion, disk devices and the ID map.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/branches.hpp"
#include "config/zunsconf.hpp"
#include "host/facts.hpp"
#include "host/text.hpp"
#include "incus/instance.hpp"
#include "incus/transport.hpp"
#include "ui/style.hpp"

namespace zun::incus {

Status CheckImage(const config::ZunIncus& settings, const std::string& alias) {
    if (auto image = GET(settings, {"/1.0/images/aliases/" + alias}); !image || image->type == "error") {
        return fail(errorf("image {} not found, please download it first (zun baseupdate)", host::Quote(alias)));
    }
    return {};
}

Status Create(const config::ZunIncus& settings, const std::string& alias, const std::string& name,
              std::int64_t cpuAllowance, const std::string& memory) {
    if (auto existing = GET(settings, {"/1.0/instances/" + name}); existing && existing->type != "error") {
        return fail(ErrInstanceExists);
    }
    if (auto image = CheckImage(settings, alias); !image) return image;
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
    if (auto created = DoRequest(settings, "POST", {"/1.0/instances"}, body); !created) {
        return fail(created.error());
    }
    return {};
}

Status Delete(const config::ZunIncus& settings, const std::string& name) {
    auto existing = GET(settings, {"/1.0/instances/" + name});
    if (!existing) return fail(existing.error());
    if (existing->type == "error") return fail(ErrInstanceNotFound);
    if (auto deleted = DoRequest(settings, "DELETE", {"/1.0/instances/" + name}); !deleted) {
        return fail(deleted.error());
    }
    return {};
}

Status Instance::Mount(const config::ZunIncus& settings, const std::string& name, const std::string& device,
                       const std::string& source, const std::string& path) const {
    // Only the devices member is sent: the daemon merges a PATCH, and
    // replaces devices by name.
    nlohmann::ordered_json body = {
        {"devices", {{device, {{"type", "disk"}, {"source", source}, {"path", path}}}}},
    };
    if (auto patched = DoRequest(settings, "PATCH", {"/1.0/instances/" + name}, body); !patched) {
        ui::Error.Println(fmt::format("could not set mount: {}", patched.error()));
        return fail(wrap(patched.error(), "could not set mount: {}", patched.error()));
    }
    return {};
}

Status Instance::Mounts(const config::ZunIncus& settings, const std::string& repo, const std::string&) const {
    auto project = host::GetProject();
    auto zuns = config::LoadZunsConfig();
    if (!zuns) return fail(wrap(zuns.error(), "could not load project config {}", zuns.error()));
    const std::string& version = zuns->Odoo.Version;

    ui::Info.Println("setting up mounts for instance " + Name);

    const std::string checkout = repo + "/" + version;
    struct stat info {};
    if (::stat(checkout.c_str(), &info) != 0 && errno == ENOENT) {
        ui::Error.Println("repo version " + version + " does not exist");
        ui::Error.Println("please download the repo version " + version);
        return fail(errorf("repo version {} does not exist", version));
    }

    struct Row {
        std::string device, source, path, failure;
    };
    std::vector<Row> plan = {
        {"addons", project.cwd + "/addons", "/opt/odoo/addons", "could not set mount addons"},
        {"conf", project.cwd + "/conf", "/opt/odoo/conf", "could not set mount conf"},
        {"data", project.cwd + "/data", "/opt/odoo/data", "could not set mount data"},
    };
    for (const auto& name : config::GetVersionRepos(version)) {
        plan.push_back({name, checkout + "/" + name, "/opt/odoo/" + name, "could not set mount " + name});
    }
    for (const auto& row : plan) {
        if (auto mounted = Mount(settings, Name, row.device, row.source, row.path); !mounted) {
            ui::Error.Println(fmt::format("{}: {}", row.failure, mounted.error()));
            return mounted;
        }
    }
    return {};
}

Status Instance::Idmap(const config::ZunIncus& settings) const {
    ui::Info.Println("setting idmap for instance " + Name);
    // The same host number maps user and group; inside, the Odoo account is 1001.
    std::string idmap = fmt::format("both {} 1001", ::getuid());
    nlohmann::ordered_json body = {{"config", {{"raw.idmap", idmap}}}};
    if (auto patched = DoRequest(settings, "PATCH", {"/1.0/instances/" + Name}, body); !patched) {
        ui::Error.Println(fmt::format("could not set idmap for instance {}: {}", Name, patched.error()));
        return fail(wrap(patched.error(), "could not set idmap for instance {}: {}", Name, patched.error()));
    }
    return {};
}

}  // namespace zun::incus
