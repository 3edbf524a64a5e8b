#pragma once

// The application layer's side of the Incus client: state changes with
// their progress, the errors of its failures, and the Odoo-specific set-up
// of a project instance (its mount plan and the ID map of the current user).

#include <string>

#include "common/error.hpp"
#include "config/zunconf.hpp"
#include "incus/instance.hpp"
#include "project/progress.hpp"

namespace zun::project {

// The database server's instance name: zun.yaml's database.host, checked
// against the daemon's rule ("database.host in zun.yaml: ..." when it fails).
Result<std::string> DatabaseServerName(const config::ZunConf& conf);

// The progress of a state change as lines: "Waiting for instance <name> to
// be <target>" (Step), the warning before forcing a stop, and "<name>
// <done>" (SubStep).
incus::StateEvents StateEventsOf(const Progress& progress);

// Changes the state with the bound of $ZUN_WAIT_TIMEOUT, telling `progress`
// how it goes (StateEventsOf).
Status SetInstanceState(incus::Client& client, incus::Instance& instance, std::string_view action,
                        const Progress& progress, incus::Shutdown shutdown = incus::Shutdown::Clean);

// "could not set instance state: <err>", the failure of a state change.
Error StateChangeError(const Error& error);

// The state word as the incus tool prints it (RUNNING, STOPPED ...), asked
// of the daemon the client is connected to.
Result<std::string> StateWord(incus::Client& client, const incus::Instance& instance);

// The project mounts of `instance` (addons, conf, data of the project in the
// working directory, then the version's checkouts under `repo`), each with
// its own failure text ("could not set mount conf: <cause>"; a version that
// is not cloned: "repo version <v> does not exist", with the fix as hint).
// Tells `progress` "setting up mounts for instance <name>" first.
Status Mounts(incus::Client& client, const incus::Instance& instance, const std::string& repo,
              const Progress& progress);

// Maps the current host user onto ID 1001 inside the instance (raw.idmap),
// telling `progress` "setting idmap for instance <name>" first.
Status Idmap(incus::Client& client, const incus::Instance& instance, const Progress& progress);

}  // namespace zun::project
