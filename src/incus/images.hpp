#pragma once

// Images in the daemon's store: alias lookup, deletion, streamed upload.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace zun::incus
