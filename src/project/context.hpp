#pragma once

// What a command works on, resolved once before its handler runs: the
// project directory, its database target from conf/odoo.conf, and a client
// of the Incus daemon. A command declares what it needs
// (Needs::Project | Needs::Database); the runner resolves that and hands
// the handler the context, so no handler works it out again.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/odooconf.hpp"
#include "config/zunconf.hpp"
#include "database/database.hpp"
#include "host/facts.hpp"
#include "incus/transport.hpp"

namespace zun::project {

enum class Needs : unsigned {
    Nothing = 0,
    Project = 1u << 0,         // a project directory (the working directory)
    Daemon = 1u << 1,          // a client of the Incus daemon
    Database = 1u << 2,        // the database target of conf/odoo.conf (implies Project)
    DatabaseServer = 1u << 3,  // the database server's instance of zun.yaml
};

constexpr Needs operator|(Needs a, Needs b) { return Needs(unsigned(a) | unsigned(b)); }
constexpr bool Has(Needs set, Needs one) { return (unsigned(set) & unsigned(one)) != 0; }

// Where a project's database is and who logs in, from conf/odoo.conf.
struct DatabaseTarget {
    std::string instance;       // db_host: the database server's instance
    database::Database server;  // host name (db_host.<domain>), port, login and password; db_name
    std::string name;           // db_name: the project's database

    // The same target reached at `address`, the instance's address as the
    // daemon tells it (no /etc/hosts entry needed). An empty address keeps
    // the host name.
    DatabaseTarget At(const std::string& address) const;

    // Fails with "conf/odoo.conf names no database (db_name)" when no
    // database is named: what works on the database itself needs one.
    Status Named() const;
};

// The target of `conf`, its server named <db_host>.<domain>.
DatabaseTarget TargetOf(const config::OdooConfig& conf, const std::string& domain);

// What the runner found about the working directory at start-up.
struct Place {
    bool inProject = false;
    // Why it is not a project directory: "not in a project directory", or
    // the working directory that could not be read.
    Error notInProject = Error("not in a project directory");
};

struct Context {
    const config::ZunConf* zun = nullptr;  // the global configuration, never null
    host::Project dir;                     // Needs::Project: the directory and the project's name
    config::OdooConfig odoo;               // Needs::Database: conf/odoo.conf as read
    DatabaseTarget database;               // Needs::Database
    std::optional<incus::Client> daemon;   // Needs::Daemon
    std::string server;                    // Needs::DatabaseServer: database.host, a valid instance name

    incus::Client& Daemon() { return *daemon; }
};

// The settings of zun.yaml's `incus` section for the client: for an https
// URL the client certificate and key (default: the incus client's
// client.crt and client.key when they exist) and the daemon's pinned
// certificate.
incus::Settings DaemonSettings(const config::ZunIncus& incus);

// Resolves `needs`. Fails with place.notInProject outside a project
// directory when the project is needed, with the reading error of
// conf/odoo.conf, or with "database.host in zun.yaml: ..." when the
// database server is needed and its name is no valid instance name. A
// project whose instance would be the database server (named like
// database.host) is refused wherever the daemon is needed.
Result<Context> Resolve(const config::ZunConf& zun, const Place& place, Needs needs);

}  // namespace zun::project
