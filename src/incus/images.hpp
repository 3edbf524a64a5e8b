#pragma once

// Images in the daemon's store: alias lookup, deletion, streamed upload.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

// The fingerprint of the image the alias points to; fails with the daemon's
// text (for instance "Image alias not found") when there is no such alias.
Result<std::string> GetImageAliasTarget(Client& connection, const std::string& alias);

// Starts deleting an image (its aliases go with it). The operation to wait
// for, or none when the daemon answered at once.
Result<std::optional<Operation>> DeleteImage(Client& connection, const std::string& fingerprint);

struct ImageUpload {
    std::string filename;  // the name the daemon records, e.g. "odoo-jammy.tar.xz"
    std::string alias;     // created together with the image
};

// Uploads the unified image tarball read from `fd` (`size` bytes), streamed
// in large chunks, never holding it in memory. Returns the operation
// importing it.
Result<Operation> CreateImage(Client& connection, const ImageUpload& upload, int fd, std::uint64_t size,
                              const TransferProgress& progress = {});

// An image of the store as far as zun reads it.
struct ImageInfo {
    std::string fingerprint;
    std::vector<std::string> aliases;
    std::map<std::string, std::string> properties;
    std::uint64_t size = 0;
    std::string uploadedAt;  // RFC 3339, as the daemon gives it
};

// Every image of the store (one request).
Result<std::vector<ImageInfo>> ListImages(Client& connection);

// Publishes the stopped instance `name` as a new image with `properties`,
// without an alias, and waits for it. Returns the new image's fingerprint.
Result<std::string> PublishInstance(Client& connection, const std::string& name,
                                    const std::map<std::string, std::string>& properties);

// Points `alias` at the image `fingerprint`, creating the alias when it does
// not exist. One request: the alias names the old image or the new one.
Status PointAlias(Client& connection, const std::string& alias, const std::string& fingerprint);

}  // namespace zun::incus
