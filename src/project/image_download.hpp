#pragma once

// The download of an image archive checked against its published SHA-256.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "host/download.hpp"

namespace zun::project {

enum class ArchiveCheck { Verified, NoChecksumPublished };

// Downloads `url` into `fd` while computing its SHA-256, and compares it with
// the first word of `<url>.sha256` when the server publishes one (a 4xx
// answer there means none is published). A mismatch fails with
// "checksum mismatch for <url>: expected <hex>, got <hex>".
Result<ArchiveCheck> DownloadImageArchive(const std::string& url, int fd, const host::ProgressFn& progress = {});

// The first word of a checksum file if it is a SHA-256 in hex (lower-cased).
std::optional<std::string> ParseChecksumFile(std::string_view content);

}  // namespace zun::project
