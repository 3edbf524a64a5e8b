#include "incus/instance.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "host/text.hpp"
#include "incus/events.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

namespace {

struct StateAction {
    std::string_view action;
    std::string_view target;
    bool ipv4;
    std::string_view done;
};

constexpr StateAction kStateActions[] = {
    {"stop", "STOPPED", false, "stopped"},     {"start", "RUNNING", true, "started"},
    {"restart", "RUNNING", true, "restarted"}, {"freeze", "FROZEN", false, "frozen"},
    {"unfreeze", "RUNNING", true, "unfrozen"},
};

// Once the state change itself has ended (reported on the event stream), only
// the address remains to wait for, and no event reports that.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The daemon reads a timeout of 0 as "force": services inside would be
// killed instead of shut down. Stop and restart therefore ask for a clean
// shutdown first and force only when it does not finish in this time.
constexpr int kCleanShutdownSeconds = 30;

bool shutsDown(std::string_view action) { return action == "stop" || action == "restart"; }

Result<Envelope> putState(Client& client, const std::string& name, std::string_view action, int timeout, bool force,
                          const Client::OperationWaiter& awaitOperation) {
    nlohmann::ordered_json body = {
        {"action", std::string(action)}, {"timeout", timeout}, {"force", force}, {"stateful", false}};
    return client.DoRequest("PUT", {"/1.0/instances/", name, "state"}, body, awaitOperation);
}

bool equalFold(std::string_view a, std::string_view b) { return host::ToUpper(a) == host::ToUpper(b); }

std::string optionalString(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->get<std::string>();
}

}  // namespace

bool ValidInstanceName(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(name.front()) || name.back() == '-') return false;
    return std::ranges::all_of(name, [&](char c) { return letter(c) || digit(c) || c == '-'; });
}

Status CheckInstanceName(std::string_view name, std::string_view source) {
    if (ValidInstanceName(name)) return {};
    return fail(
        errorf("{}: \"{}\" is not a valid instance name (1 to 63 letters, digits and hyphens, starting "
               "with a letter and not ending with a hyphen)",
               source, host::Printable(name)));
}

void from_json(const nlohmann::json& json, InstanceState& state) {
    state = InstanceState{};
    state.status = optionalString(json, "status");
    auto network = json.find("network");
    if (network == json.end() || network->is_null()) return;
    if (!network->is_object()) {
        throw nlohmann::json::type_error::create(302, "network is not an object", &json);
    }
    auto eth0 = network->find("eth0");
    if (eth0 == network->end() || eth0->is_null()) return;
    auto addresses = eth0->find("addresses");
    if (addresses == eth0->end() || addresses->is_null()) return;
    for (const auto& entry : addresses->get<std::vector<nlohmann::json>>()) {
        state.eth0.push_back({optionalString(entry, "family"), optionalString(entry, "address")});
    }
}

Result<Instance> GetInstance(Client& client, const std::string& name) {
    auto envelope = client.GET({"/1.0/instances/", name, "state"});
    if (!envelope) return fail(envelope.error());
    if (envelope->type == "error") {
        if (envelope->error_code == 404) {
            return fail(wrap(ErrInstanceNotFound, "instance {} not found: {}", name, envelope->error));
        }
        return fail(errorf("instance {} not found: {}", name, envelope->error));
    }
    auto state = DecodeMetadata<InstanceState>(*envelope);
    if (!state) return fail(state.error());
    Instance instance{name, host::ToUpper(state->status), ""};
    for (const auto& address : state->eth0) {
        if (address.family == "inet") instance.IP4 = address.address;
    }
    return instance;
}

Result<std::string> Instance::GetState(Client& client) const {
    auto current = GetInstance(client, Name);
    if (!current) return fail(current.error());
    return current->State;
}

Status Instance::SetState(Client& client, std::string_view action, std::chrono::milliseconds wait,
                          const StateEvents& events, Shutdown shutdown) {
    auto entry = std::find_if(std::begin(kStateActions), std::end(kStateActions),
                              [action](const StateAction& candidate) { return candidate.action == action; });
    if (entry == std::end(kStateActions)) return fail(errorf("unsupported state action: {}", action));

    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (entry->action != "restart") {
        auto current = GetInstance(client, Name);
        if (current && equalFold(current->State, entry->target)) {
            State = current->State;
            // Started elsewhere, or by a run cut short: running is not
            // enough when the caller needs the address too.
            if (!entry->ipv4 || !current->IP4.empty()) return {};
            return WaitForInstance(client, entry->target, true, wait, events);
        }
    }
    // Opened before the request, so that the end of its operation cannot be
    // missed; without the stream the daemon's wait endpoint serves.
    auto stream = EventStream::Open(client);
    Client::OperationWaiter awaitOperation = [&](const Operation& operation) -> Result<Operation> {
        if (!stream) return client.Wait(operation);
        auto ended = stream->WaitFor(operation, deadline);
        if (!ended && EventStream::Broken(ended.error())) return client.Wait(operation);
        return ended;
    };
    const bool forced = shutsDown(entry->action) && shutdown == Shutdown::Forced;
    auto sent = forced ? putState(client, Name, entry->action, -1, true, awaitOperation)
                : shutsDown(entry->action)
                    ? putState(client, Name, entry->action, kCleanShutdownSeconds, false, awaitOperation)
                    : putState(client, Name, entry->action, 0, false, awaitOperation);
    if (!sent && shutsDown(entry->action) && !forced) {
        if (events.forcing) events.forcing(Name, sent.error());
        sent = putState(client, Name, entry->action, -1, true, awaitOperation);
    }
    if (!sent) return fail(wrap(sent.error(), "could not set state for {}: {}", Name, sent.error()));
    auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    if (auto waited = WaitForInstance(client, entry->target, entry->ipv4,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(left), events);
        !waited) {
        return waited;
    }
    if (events.done) events.done(Name, entry->done);
    return {};
}

Status Instance::WaitForInstance(Client& client, std::string_view target, bool ipv4, std::chrono::milliseconds timeout,
                                 const StateEvents& events) const {
    if (events.waiting) events.waiting(Name, target);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    std::string last_seen;
    for (;;) {
        if (auto current = GetInstance(client, Name)) {
            if (equalFold(current->State, target) && current->IP4.empty() != ipv4) return {};
            last_seen = current->State + (current->IP4.empty() ? ", no IPv4 address" : ", IPv4 " + current->IP4);
        } else {
            last_seen = current.error().message();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return fail(errorf("instance {} did not become {}{} within {:.1f} s (last seen: {})", Name, target,
                       ipv4 ? " with an IPv4 address" : "", static_cast<double>(waited.count()) / 1000.0, last_seen));
}

}  // namespace zun::incus
