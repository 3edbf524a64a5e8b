#include "project/context.hpp"

#include "incus/instance.hpp"
#include "project/incus_client.hpp"

#include <unistd.h>

#include <cstdlib>

namespace zun::project {

namespace {

// A path as written in zun.yaml, with a leading "~/" meaning the home directory.
std::string expandHome(const std::string& path) {
    if (path.rfind("~/", 0) != 0) return path;
    const char* home = std::getenv("HOME");
    return home == nullptr ? path : std::string(home) + path.substr(1);
}

// The incus client's own certificate file when it exists, else "".
std::string incusClientFile(const char* name) {
    auto dir = host::CurrentUserConfigDir();
    if (!dir) return {};
    std::string path = *dir + "/incus/" + name;
    return ::access(path.c_str(), F_OK) == 0 ? path : std::string();
}

}  // namespace

DatabaseTarget DatabaseTarget::At(const std::string& address) const {
    DatabaseTarget target = *this;
    if (!address.empty()) target.server.Hostname = address;
    return target;
}

DatabaseTarget TargetOf(const config::OdooConfig& conf, const std::string& domain) {
    DatabaseTarget target;
    target.instance = conf.DBHost;
    target.server.Hostname = conf.DBHost + "." + domain;
    target.server.Port = database::ParsePort(conf.DBPort);
    target.server.Database = conf.DBName;
    target.server.Username = conf.DBUser;
    target.server.Password = conf.DBPassword;
    target.name = conf.DBName;
    return target;
}

Status DatabaseTarget::Named() const {
    if (name.empty()) return fail(Error("conf/odoo.conf names no database (db_name)"));
    return {};
}

incus::Settings DaemonSettings(const config::ZunIncus& incus) {
    incus::Settings settings;
    settings.type = incus.Type;
    settings.socket = incus.Socket;
    settings.url = incus.URL;
    if (!settings.url.starts_with("https:")) return settings;
    settings.tls.pinned_file = expandHome(incus.ServerCert);
    settings.tls.client_cert_file =
        incus.ClientCert.empty() ? incusClientFile("client.crt") : expandHome(incus.ClientCert);
    settings.tls.client_key_file =
        incus.ClientKey.empty() ? incusClientFile("client.key") : expandHome(incus.ClientKey);
    return settings;
}

Result<Context> Resolve(const config::ZunConf& zun, const Place& place, Needs needs) {
    Context context;
    context.zun = &zun;
    if (Has(needs, Needs::Project) || Has(needs, Needs::Database)) {
        if (!place.inProject) return fail(place.notInProject);
        context.dir = host::GetProject();
        // The directory's name is the project's instance name on the daemon.
        if (Has(needs, Needs::Daemon)) {
            if (auto valid = incus::CheckInstanceName(context.dir.name, "the project directory name"); !valid) {
                return fail(valid.error());
            }
            // The project's instance would be the shared server: stopping,
            // resetting or destroying it would hit every project.
            if (context.dir.name == zun.Database.Host) {
                return fail(errorf("the project {} is named like the database server (database.host in zun.yaml): "
                                   "zun does not act on the server as a project",
                                   context.dir.name)
                                .withHint("rename the project directory, or set another database.host"));
            }
        }
    }
    if (Has(needs, Needs::Database)) {
        auto conf = config::LoadOdooConfig(context.dir.cwd);
        if (!conf) return fail(conf.error());
        if (auto valid = incus::CheckInstanceName(conf->DBHost, "db_host in conf/odoo.conf"); !valid) {
            return fail(valid.error());
        }
        context.database = TargetOf(*conf, zun.System.Domain);
        context.odoo = std::move(*conf);
    }
    if (Has(needs, Needs::DatabaseServer)) {
        auto server = DatabaseServerName(zun);
        if (!server) return fail(server.error());
        context.server = std::move(*server);
    }
    if (Has(needs, Needs::Daemon)) context.daemon.emplace(DaemonSettings(zun.Incus));
    return context;
}

}  // namespace zun::project
