#include "incus/images.hpp"

#include "incus/server.hpp"

namespace zun::incus {

Result<std::string> GetImageAliasTarget(Client& connection, const std::string& alias) {
    auto envelope = connection.Query("GET", {"/1.0/images/aliases/", alias});
    if (!envelope) return fail(envelope.error());
    auto target = envelope->metadata.is_object() ? envelope->metadata.find("target") : envelope->metadata.end();
    if (!envelope->metadata.is_object() || target == envelope->metadata.end() || !target->is_string() ||
        target->get<std::string>().empty()) {
        return fail(errorf("image alias {} has no target", alias));
    }
    return target->get<std::string>();
}

Result<std::optional<Operation>> DeleteImage(Client& connection, const std::string& fingerprint) {
    auto envelope = connection.Query("DELETE", {"/1.0/images/", fingerprint});
    if (!envelope) return fail(envelope.error());
    if (envelope->type != "async") return std::optional<Operation>();
    auto operation = DecodeOperation(envelope->metadata);
    if (!operation) return fail(wrap(operation.error(), "could not parse async operation: {}", operation.error()));
    return std::optional<Operation>(std::move(*operation));
}

Result<Operation> CreateImage(Client& connection, const ImageUpload& upload, int fd, std::uint64_t size,
                              const TransferProgress& progress) {
    RawRequest request;
    request.streamed = true;
    request.method = "POST";
    request.path = {"/1.0/images"};
    request.headers = {
        "Content-Type: application/octet-stream",
        "X-Incus-Filename: " + upload.filename,
        "X-Incus-public: false",
        "X-Incus-aliases: alias=" + upload.alias,
    };
    request.upload_fd = fd;
    request.upload_size = size;
    request.upload_progress = progress;
    auto response = connection.Raw(request);
    if (!response) return fail(response.error());
    auto envelope = DecodeEnvelope(response->body);
    if (!envelope) return fail(wrap(envelope.error(), "cannot decode the daemon's answer: {}", envelope.error()));
    if (envelope->type == "error") return fail(Error(envelope->error));
    if (envelope->type != "async")
        return fail(errorf("the daemon answered the upload with a {} response", envelope->type));
    auto operation = DecodeOperation(envelope->metadata);
    if (!operation) return fail(wrap(operation.error(), "could not parse async operation: {}", operation.error()));
    return operation;
}

namespace {

ImageInfo decodeImage(const nlohmann::json& json) {
    ImageInfo image;
    image.fingerprint = json.value("fingerprint", "");
    if (auto aliases = json.find("aliases"); aliases != json.end() && aliases->is_array()) {
        for (const auto& alias : *aliases) {
            if (alias.is_object() && alias.contains("name") && alias["name"].is_string())
                image.aliases.push_back(alias["name"].get<std::string>());
        }
    }
    if (auto properties = json.find("properties"); properties != json.end() && properties->is_object()) {
        for (const auto& [key, value] : properties->items()) {
            if (value.is_string()) image.properties[key] = value.get<std::string>();
        }
    }
    if (auto size = json.find("size"); size != json.end() && size->is_number_unsigned())
        image.size = size->get<std::uint64_t>();
    image.uploadedAt = json.value("uploaded_at", "");
    return image;
}

}  // namespace

Result<std::vector<ImageInfo>> ListImages(Client& connection) {
    RawRequest request;
    request.path = {"/1.0/images"};
    request.query = {{"recursion", "1"}};
    auto response = connection.Raw(request);
    if (!response) return fail(response.error());
    if (response->status != 200) return fail(ResponseError(*response));
    auto envelope = DecodeEnvelope(response->body);
    if (!envelope) return fail(envelope.error());
    if (!envelope->metadata.is_array()) return fail(errorf("the daemon's image list is not a list"));
    std::vector<ImageInfo> images;
    for (const auto& entry : envelope->metadata) {
        if (entry.is_object()) images.push_back(decodeImage(entry));
    }
    return images;
}

Result<std::string> PublishInstance(Client& connection, const std::string& name,
                                    const std::map<std::string, std::string>& properties) {
    nlohmann::ordered_json body = {
        {"source", {{"type", "instance"}, {"name", name}}},
        {"properties", properties},
        {"public", false},
    };
    auto sent = connection.Query("POST", {"/1.0/images"}, body);
    if (!sent) return fail(sent.error());
    auto operation = DecodeOperation(sent->metadata);
    if (!operation) return fail(wrap(operation.error(), "could not parse async operation: {}", operation.error()));
    auto finished = connection.Wait(*operation);
    if (!finished) return fail(finished.error());
    const auto& metadata = finished->metadata;
    if (!metadata.is_object() || !metadata.contains("fingerprint") || !metadata["fingerprint"].is_string()) {
        return fail(errorf("the daemon did not name the published image"));
    }
    return metadata["fingerprint"].get<std::string>();
}

Status PointAlias(Client& connection, const std::string& alias, const std::string& fingerprint) {
    auto exists = ImageAliasExists(connection, alias);
    if (!exists) return fail(exists.error());
    if (*exists) {
        nlohmann::ordered_json body = {{"target", fingerprint}, {"description", ""}};
        if (auto put = connection.Query("PUT", {"/1.0/images/aliases/", alias}, body); !put) return fail(put.error());
        return {};
    }
    nlohmann::ordered_json body = {{"name", alias}, {"target", fingerprint}, {"description", ""}};
    if (auto posted = connection.Query("POST", {"/1.0/images/aliases"}, body); !posted) return fail(posted.error());
    return {};
}

}  // namespace zun::incus
