#pragma once

// The command layer's side of the Incus client: the client built from
// zun.yaml's incus settings, the progress of state changes, the errors of
// its failures, and the Odoo-specific set-up of a project
// instance (its mount plan and the ID map of the current user).

#include <string>

#include "common/error.hpp"
#include "config/zunconf.hpp"
#include "incus/instance.hpp"

namespace zun::cli {

// The database server's instance name: zun.yaml's database.host, checked
// against the daemon's rule ("database.host in zun.yaml: ..." when it fails).
Result<std::string> DatabaseServerName(const config::ZunConf& conf);

// A client for a command's requests. Warns "Unsupported incus type" when the
// type is neither "unix" nor "http" (the client then speaks HTTP to the URL).
incus::Client NewIncusClient(const config::ZunIncus& incus);

// Prints the progress of a state change: the Step line "Waiting for instance
// <name> to be <target>", the warning before forcing a stop, and the SubStep
// line "<name> <done>".
incus::StateEvents PrintedStateEvents();

// Changes the state with the bound of $ZUN_WAIT_TIMEOUT and printed progress.
Status SetInstanceState(incus::Client& client, incus::Instance& instance, std::string_view action,
                        incus::Shutdown shutdown = incus::Shutdown::Clean);

// "could not set instance state: <err>", the failure of a state change.
Error StateChangeError(const Error& error);

// The state word as the incus tool prints it (RUNNING, STOPPED ...), asked
// of the daemon the client is connected to.
Result<std::string> StateWord(incus::Client& client, const incus::Instance& instance);

// The project mounts of `instance` (addons, conf, data of the project in the
// working directory, then the version's checkouts under `repo`), each with
// its own failure text ("could not set mount conf: <cause>"; a version that
// is not cloned: "repo version <v> does not exist", with the fix as hint).
Status Mounts(incus::Client& client, const incus::Instance& instance, const std::string& repo);

// Maps the current host user onto ID 1001 inside the instance (raw.idmap),
// printing what it does.
Status Idmap(incus::Client& client, const incus::Instance& instance);

}  // namespace zun::cli
