#include "incus/images.hpp"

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

}  // namespace zun::incus
