#pragma once

// Instances: the small Instance record, lookups, state changes with their
// waits, creation, devices, the ID map, files and accounts inside them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

inline const Error ErrInstanceExists = Error::sentinel("instance already exists");
inline const Error ErrInstanceNotFound = Error::sentinel("instance not found");
// A user name that the instance's /etc/passwd does not list.
inline const Error ErrNoSuchUser = Error::sentinel("no such user");

// Whether `name` is one the daemon takes for an instance: 1 to 63 letters,
// digits and hyphens, not starting with a digit or a hyphen, not ending with
// a hyphen.
bool ValidInstanceName(std::string_view name);

// Nothing when ValidInstanceName(name); else the line naming where the name
// came from: "<source>: \"<name>\" is not a valid instance name (...)".
Status CheckInstanceName(std::string_view name, std::string_view source);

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

// What a state change reports as it goes; the command layer prints it.
struct StateEvents {
    // The wait for `target` begins ("Waiting for instance <name> to be <target>").
    std::function<void(const std::string& name, std::string_view target)> waiting;
    // A clean shutdown failed; the instance is forced ("<name> did not shut down cleanly (<cause>), forcing it").
    std::function<void(const std::string& name, const Error& cause)> forcing;
    // The target is reached ("<name> <done word>", e.g. "shop stopped").
    std::function<void(const std::string& name, std::string_view done)> done;
};

// How a stop (or restart) shuts the instance down: cleanly, forcing it only
// when that does not finish in time, or forced at once (for an instance
// about to be deleted).
enum class Shutdown { Clean, Forced };

struct Instance {
    std::string Name;
    std::string State;  // status word upper-cased: RUNNING, STOPPED, FROZEN ...
    std::string IP4;    // last IPv4 address of eth0, empty when none

    bool operator==(const Instance&) const = default;

    // The status word of the instance as the daemon zun is connected to
    // reports it, upper-cased as the incus tool shows it (RUNNING,
    // STOPPED ...); the lookup's failure otherwise.
    Result<std::string> GetState(Client& client) const;

    // Changes the state with `action` (stop, start, restart, freeze,
    // unfreeze) and waits (at most `wait`) until the instance is there: the
    // end of the daemon's operation on its event stream (opened before the
    // request), then, for the address, polls. Does nothing (and updates
    // State) when it already is, except for restart.
    Status SetState(Client& client, std::string_view action, std::chrono::milliseconds wait,
                    const StateEvents& events = {}, Shutdown shutdown = Shutdown::Clean);

    // Polls every 50 ms until the instance has `target` state and an IPv4
    // address exactly when `ipv4` is set; fails once `timeout` has passed.
    Status WaitForInstance(Client& client, std::string_view target, bool ipv4, std::chrono::milliseconds timeout,
                           const StateEvents& events = {}) const;

    // Adds the disk device `device` (host `source` at `path`) to instance
    // `name`; fails with "could not set mount: <cause>".
    Status Mount(Client& client, const std::string& name, const std::string& device, const std::string& source,
                 const std::string& path) const;

    // Sets the instance's raw.idmap (e.g. "both 1000 1001"); fails with the
    // request's error.
    Status SetIdmap(Client& client, const std::string& idmap) const;

    // Files inside the instance.
    Result<std::string> PullFile(Client& client, const std::string& path) const;
    Status PushFile(Client& client, const std::string& path, std::string_view content, std::int64_t uid,
                    std::int64_t gid, int mode) const;
    Status DeleteFile(Client& client, const std::string& path) const;

    // The instance's /etc/passwd entry for `username` (whole first field).
    Result<UnixUser> GetUser(Client& client, const std::string& username) const;
};

// The instance `name`; any failure gives the error (the record is then
// empty), ErrInstanceNotFound among its causes when the daemon has none.
Result<Instance> GetInstance(Client& client, const std::string& name);

// Fails with "image \"<alias>\" not found: build it with zun image build
// <alias> (or download it with zun baseupdate)" when the daemon answers the alias lookup with 404; other
// failures as they came.
Status CheckImage(Client& client, const std::string& alias);

// Creates instance `name` from image `alias`, stopped, with the limits when
// given. ErrInstanceExists when it exists; the image is checked as
// CheckImage does.
Status Create(Client& client, const std::string& alias, const std::string& name, std::int64_t cpuAllowance,
              const std::string& memory);

// Deletes the (stopped) instance `name`.
Status Delete(Client& client, const std::string& name);

// Renames the stopped instance `name` to `to`.
Status Rename(Client& client, const std::string& name, const std::string& to);

// Sends the deletion of the stopped instance `name` and gives its operation
// without waiting: the daemon removes the files while the caller goes on.
Result<Operation> DeleteInBackground(Client& client, const std::string& name);

// Waits for a deletion sent by DeleteInBackground: done once the daemon no
// longer knows the instance (it forgets a finished operation after a few
// seconds, so the operation alone cannot tell); else its failure.
Status AwaitDeletion(Client& client, const std::string& name, const Operation& deletion);

}  // namespace zun::incus
