#include "incus/list.hpp"

#include <algorithm>
#include <thread>

#include "host/text.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

namespace {

struct Listed {
    std::string name;
    std::string status;
    std::string location;
};

// The metadata of a GET answer, with only what `keep` lets through when it
// is given; a 404 gives null, other failures the daemon's error.
Result<nlohmann::json> getMetadata(Client& client, std::size_t maxBody, std::vector<std::string> path,
                                   std::vector<std::pair<std::string, std::string>> query = {},
                                   const nlohmann::json::parser_callback_t& keep = nullptr) {
    RawRequest request;
    request.path = std::move(path);
    request.query = std::move(query);
    request.max_body = maxBody;
    auto response = client.Raw(request);
    if (!response) return fail(response.error());
    if (response->status == 404) return nlohmann::json();
    if (response->status != 200) return fail(ResponseError(*response));
    auto body = nlohmann::json::parse(response->body, keep, false);
    if (body.is_discarded() || !body.is_object()) return fail(errorf("cannot decode the daemon's answer"));
    // Moved out, not copied.
    auto metadata = body.find("metadata");
    if (metadata == body.end()) return nlohmann::json();
    return std::move(*metadata);
}

// Of each instance's object, only the keys that Listed is made of: the
// rest (configuration, devices, profiles) is most of the answer and would
// be built into the tree for nothing.
bool listedKey(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    constexpr int kInstanceKeyDepth = 3;  // {"metadata": [{"name": ...
    if (event != nlohmann::json::parse_event_t::key || depth != kInstanceKeyDepth) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    return key == "name" || key == "status" || key == "location";
}

Result<std::vector<Listed>> listAll(Client& client) {
    auto metadata = getMetadata(client, kMaxListing, {"/1.0/instances"}, {{"recursion", "1"}}, listedKey);
    if (!metadata) return fail(metadata.error());
    std::vector<Listed> listed;
    try {
        for (const auto& object : *metadata) {
            listed.push_back(
                {object.at("name").get<std::string>(), object.value("status", ""), object.value("location", "")});
        }
    } catch (const nlohmann::json::exception& e) {
        return fail(errorf("unexpected instance listing: {}", e.what()));
    }
    return listed;
}

// The state of a running instance; nullopt when it is gone by now.
Result<std::optional<Instance>> stateOf(Client& client, const std::string& name, std::size_t maxBody) {
    auto metadata = getMetadata(client, maxBody, {"/1.0/instances/", name, "state"});
    if (!metadata) return fail(metadata.error());
    if (metadata->is_null()) return std::optional<Instance>();
    InstanceState state;
    try {
        from_json(*metadata, state);
    } catch (const nlohmann::json::exception& e) {
        return fail(errorf("unexpected state of {}: {}", name, e.what()));
    }
    Instance instance{name, host::ToUpper(state.status), ""};
    for (const auto& address : state.eth0)
        if (address.family == "inet") instance.IP4 = address.address;
    return std::optional<Instance>(std::move(instance));
}

// The states of `names` (running instances), asked in parallel: the first
// on the caller's thread over the client's kept connection, each other one on
// a thread and connection of its own. The daemon takes some milliseconds per
// answer, and one connection would line them up one after another.
std::vector<Result<std::optional<Instance>>> statesOf(Client& client, const std::vector<std::string>& names) {
    std::vector<Result<std::optional<Instance>>> states(names.size(), std::optional<Instance>());
    if (names.empty()) return states;
    const std::size_t share = StateAnswerCap(names.size());
    {
        // Joined at the end of this block, before `states` is handed back.
        std::vector<std::jthread> workers;
        workers.reserve(names.size() - 1);
        for (std::size_t i = 1; i < names.size(); ++i) {
            workers.emplace_back([&client, &names, &states, i, share] {
                Client own(client.settings());
                states[i] = stateOf(own, names[i], share);
            });
        }
        states[0] = stateOf(client, names[0], share);
    }
    return states;
}

}  // namespace

std::size_t StateAnswerCap(std::size_t count) {
    if (count == 0) return kMaxStateAnswer;
    return std::clamp(kStateBudget / count, kMinStateAnswer, kMaxStateAnswer);
}

Result<std::vector<Instance>> ListInstances(Client& client, const std::set<std::string>& names,
                                            std::map<std::string, std::string>* locations) {
    // The listing is the first request: its answer shows that the daemon
    // is there, so no separate check goes before it.
    auto listed = listAll(client);
    if (!listed) return fail(listed.error());
    std::vector<std::string> running;
    for (const auto& entry : *listed)
        if (names.contains(entry.name) && entry.status == "Running") running.push_back(entry.name);
    auto states = statesOf(client, running);
    std::vector<Instance> instances;
    std::size_t next = 0;
    for (const auto& entry : *listed) {
        if (!names.contains(entry.name)) continue;
        // A daemon outside a cluster says "none".
        if (locations != nullptr && !entry.location.empty() && entry.location != "none") {
            (*locations)[entry.name] = entry.location;
        }
        if (entry.status != "Running") {
            instances.push_back({entry.name, host::ToUpper(entry.status), ""});
            continue;
        }
        auto& state = states[next++];
        if (!state) return fail(state.error());
        if (*state) instances.push_back(std::move(**state));
    }
    return instances;
}

}  // namespace zun::incus
