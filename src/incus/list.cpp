#include <nlohmann/json.hpp>

#include "host/text.hpp"
#include "incus/instance.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

namespace {

// One entry of the recursive listing: its name and its state object, which
// is null for an instance whose state the daemon could not read.
Result<Instance> fromListing(const nlohmann::json& entry) {
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) return fail(Error("instance entry without a name"));
    Instance instance{name->get<std::string>(), "", ""};
    auto state = entry.find("state");
    InstanceState decoded;
    if (state != entry.end() && !state->is_null()) {
        decoded = state->get<InstanceState>();
    } else if (auto status = entry.find("status"); status != entry.end() && status->is_string()) {
        decoded.status = status->get<std::string>();
    }
    instance.State = host::ToUpper(decoded.status);
    for (const auto& address : decoded.eth0) {
        if (address.family == "inet") instance.IP4 = address.address;
    }
    return instance;
}

}  // namespace

Result<std::vector<Instance>> ListInstances(const config::ZunIncus& settings) {
    RawRequest request;
    request.path = {"/1.0/instances"};
    request.query = {{"recursion", "2"}};
    auto response = Connection(settings).Raw(request);
    if (!response) return fail(response.error());
    if (response->status != 200) return fail(ResponseError(*response));
    try {
        auto body = nlohmann::json::parse(response->body);
        auto metadata = body.find("metadata");
        if (metadata == body.end() || !metadata->is_array()) {
            return fail(Error("instance list without a list of instances"));
        }
        std::vector<Instance> instances;
        instances.reserve(metadata->size());
        for (const auto& entry : *metadata) {
            auto instance = fromListing(entry);
            if (!instance) return fail(instance.error());
            instances.push_back(std::move(*instance));
        }
        return instances;
    } catch (const nlohmann::json::exception& e) {
        return fail(errorf("cannot decode the instance list: {}", e.what()));
    }
}

}  // namespace zun::incus
