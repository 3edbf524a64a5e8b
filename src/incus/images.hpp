#pragma once

// Images in the daemon's store (alias lookup, deletion, streamed upload) and
// the download of an image archive checked against its published SHA-256.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "host/download.hpp"
#include "incus/transport.hpp"

namespace zun::incus {

// The fingerprint of the image the alias points to; fails with the daemon's
// text (for instance "Image alias not found") when there is no such alias.
Result<std::string> GetImageAliasTarget(const Connection& connection, const std::string& alias);

// Starts deleting an image (its aliases go with it). The operation to wait
// for, or none when the daemon answered at once.
Result<std::optional<Operation>> DeleteImage(const Connection& connection, const std::string& fingerprint);

struct ImageUpload {
    std::string filename;  // the name the daemon records, e.g. "odoo-jammy.tar.xz"
    std::string alias;     // created together with the image
};

// Uploads the unified image tarball read from `fd` (`size` bytes) in chunks,
// never holding it in memory. Returns the operation importing it.
Result<Operation> CreateImage(const Connection& connection, const ImageUpload& upload, int fd, std::uint64_t size,
                              const TransferProgress& progress = {});

enum class ArchiveCheck { Verified, NoChecksumPublished };

// Downloads `url` into `fd` while computing its SHA-256, and compares it with
// the first word of `<url>.sha256` when the server publishes one (a 4xx
// answer there means none is published). A mismatch fails with
// "checksum mismatch for <url>: expected <hex>, got <hex>".
Result<ArchiveCheck> DownloadImageArchive(const std::string& url, int fd, const host::ProgressFn& progress = {});

// The first word of a checksum file if it is a SHA-256 in hex (lower-cased).
std::optional<std::string> ParseChecksumFile(std::string_view content);

}  // namespace zun::incus
