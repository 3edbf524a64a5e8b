#pragma once

// Instances: the small Instance record, lookups, state changes with their
// waits, creation, devices, the ID map, files and accounts inside them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "config/zunconf.hpp"

namespace zun::incus {

inline const Error ErrInstanceExists = Error::sentinel("instance already exists");
inline const Error ErrInstanceNotFound = Error::sentinel("instance not found");

// One /etc/passwd entry.
struct UnixUser {
    std::string Username;
    std::string Password;
    std::string Uid;
    std::string Gid;
    std::string Gecos;
    std::string Home;
    std::string Shell;
};

// One /etc/group entry.
struct UnixGroup {
    std::string Groupname;
    std::string Password;
    std::string Gid;
    std::string GroupList;
};

// What the daemon's state endpoint says of an instance, as far as we read it.
struct InstanceState {
    struct Address {
        std::string family;
        std::string address;
    };
    std::string status;
    // Addresses of interface eth0 in the daemon's order; empty without eth0.
    std::vector<Address> eth0;
};

// Decoding of the state object (through DecodeMetadata<InstanceState>).
void from_json(const nlohmann::json& json, InstanceState& state);

struct Instance {
    std::string Name;
    std::string State;  // status word upper-cased: RUNNING, STOPPED, FROZEN ...
    std::string IP4;    // last IPv4 address of eth0, empty when none

    bool operator==(const Instance&) const = default;

    // The state column of `incus list -c ns4 -f csv <Name>` as the tool prints
    // it, or "" when the tool fails (printing "error unmarshalling json <err>").
    std::string GetState(const config::ZunIncus& settings) const;

    // Changes the state with `action` (stop, start, restart, freeze,
    // unfreeze) and waits until the instance is there. Does nothing (and
    // updates State) when it already is, except for restart.
    Status SetState(const config::ZunIncus& settings, std::string_view action);

    // Polls every 100 ms until the instance has `target` state and an IPv4
    // address exactly when `ipv4` is set; fails once `timeout` has passed.
    Status WaitForInstance(const config::ZunIncus& settings, std::string_view target, bool ipv4,
                           std::chrono::milliseconds timeout) const;
    // The same with the configured bound (config::InstanceWaitTimeout()).
    Status WaitForInstance(const config::ZunIncus& settings, std::string_view target, bool ipv4) const;

    // Adds the disk device `device` (host `source` at `path`) to instance `name`.
    Status Mount(const config::ZunIncus& settings, const std::string& name, const std::string& device,
                 const std::string& source, const std::string& path) const;

    // The project mounts (addons, conf, data, then the version's checkouts)
    // for the project in the working directory. `project` is not used.
    Status Mounts(const config::ZunIncus& settings, const std::string& repo, const std::string& project) const;

    // Maps the current host user onto ID 1001 inside the instance (raw.idmap).
    Status Idmap(const config::ZunIncus& settings) const;

    // Files inside the instance.
    Result<std::string> PullFile(const config::ZunIncus& settings, const std::string& path) const;
    Status PushFile(const config::ZunIncus& settings, const std::string& path, std::string_view content,
                    std::int64_t uid, std::int64_t gid, int mode) const;
    Status CreateFile(const config::ZunIncus& settings, const std::string& path, std::int64_t uid, std::int64_t gid,
                      int mode) const;
    Status DeleteFile(const config::ZunIncus& settings, const std::string& path) const;

    // The instance's /etc/passwd entry for `username` (whole first field).
    Result<UnixUser> GetUser(const config::ZunIncus& settings, const std::string& username) const;
    // The instance's /etc/group entry for `groupname`.
    Result<UnixGroup> GetGroup(const config::ZunIncus& settings, const std::string& groupname) const;
};

// The instance `name`; any failure gives the error (the record is then empty).
Result<Instance> GetInstance(const config::ZunIncus& settings, const std::string& name);

// All instances in the daemon's order. On a failing entry: the records
// gathered so far in `partial` (when given) and the error.
Result<std::vector<Instance>> GetInstances(const config::ZunIncus& settings, std::vector<Instance>* partial = nullptr);

// Prints "could not set instance state: <err>" (Error style) and returns
// "could not set instance state <err>".
Error ReportSetStateError(const Error& error);

// Fails with "image <alias> not found, please download it first (zun
// baseupdate)" when the image store has no alias `alias`.
Status CheckImage(const config::ZunIncus& settings, const std::string& alias);

// Creates instance `name` from image `alias`, stopped, with the limits when given.
Status Create(const config::ZunIncus& settings, const std::string& alias, const std::string& name,
              std::int64_t cpuAllowance, const std::string& memory);

// Deletes the (stopped) instance `name`.
Status Delete(const config::ZunIncus& settings, const std::string& name);

}  // namespace zun::incus
