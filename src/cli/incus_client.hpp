#pragma once

// The command layer's side of the Incus client: the client built from
// zun.yaml's incus settings, the lines shown for its failures and
// progress (printed here, once), and the Odoo-specific set-up of a project
// instance (its mount plan and the ID map of the current user).

#include <string>

#include "common/error.hpp"
#include "config/zunconf.hpp"
#include "incus/instance.hpp"

namespace zun::cli {

// The incus connection settings for zun.yaml's `incus` section. For an https
// URL: the client certificate and key of `client_cert` and `client_key`
// (default: the incus client's client.crt and client.key, when they exist),
// and the daemon's certificate pinned from `server_cert` (default: the
// system CAs check it).
incus::Settings IncusSettings(const config::ZunIncus& incus);

// The database server's instance name: zun.yaml's database.host, checked
// against the daemon's rule ("database.host in zun.yaml: ..." when it fails).
Result<std::string> DatabaseServerName(const config::ZunConf& conf);

// The project's instance name: the project directory's name, checked against
// the daemon's rule ("the project directory name: ..." when it fails).
Result<std::string> ProjectInstanceName();

// A client for a command's requests. Prints "Unsupported incus type" on
// standard output when the type is neither "unix" nor "http".
incus::Client NewIncusClient(const config::ZunIncus& incus);

// Prints the transport's failure line ("error sending request <cause>", ...)
// on standard error when `error` is a transport failure of a REST call.
void PrintTransportFailure(const Error& error);

// Prints the progress of a state change: the Step line "Waiting for instance
// <name> to be <target>", the warning before forcing a stop, and the SubStep
// line "<name> <done>".
incus::StateEvents PrintedStateEvents();

// Changes the state with the bound of $ZUN_WAIT_TIMEOUT and printed progress.
Status SetInstanceState(incus::Client& client, incus::Instance& instance, std::string_view action,
                        incus::Shutdown shutdown = incus::Shutdown::Clean);

// Prints "could not set instance state: <err>" (Error style) and returns
// "could not set instance state <err>".
Error ReportSetStateError(const Error& error);

// ReportSetStateError, then the error marked as shown: the command fails
// with that line alone.
Error SetStateFailed(const Error& error);

// The state word as the incus tool prints it (RUNNING, STOPPED ...), asked
// of the daemon the client is connected to; on failure prints "error
// unmarshalling json <err>" on standard error and gives "".
std::string InstanceStateWord(incus::Client& client, const incus::Instance& instance);

// The project mounts of `instance` (addons, conf, data of the project in the
// working directory, then the version's checkouts under `repo`), each with
// its printed failure line.
Status Mounts(incus::Client& client, const incus::Instance& instance, const std::string& repo);

// Maps the current host user onto ID 1001 inside the instance (raw.idmap),
// printing what it does and why it failed.
Status Idmap(incus::Client& client, const incus::Instance& instance);

}  // namespace zun::cli
