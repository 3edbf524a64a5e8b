#pragma once

// HTTP downloads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zun::host {

// Called with the bytes received so far and the announced size (0 if unknown).
using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Receives the body in chunks; an error stops the transfer and is returned.
using BodySink = std::function<Status(std::string_view chunk)>;
// Called once when the final response has status 200, before any body chunk.
using OnOkFn = std::function<Status()>;

// HTTP GET with the client's defaults (redirects followed, no overall time
// limit). A status other than 200 fails with "bad status: 404 Not Found" and
// the body is never handed to `sink` (nor `on_ok` called). A transport failure
// is reported as `Get "<url>": <reason>`. Errors from `on_ok` or `sink` are
// returned unchanged.
Status HttpGet(const std::string& url, const OnOkFn& on_ok, const BodySink& sink, const ProgressFn& progress = {});

// HttpGet streaming the body to the open descriptor `fd`.
Status DownloadToFd(const std::string& url, int fd, const ProgressFn& progress = {});

// Downloads `url` to `filepath` (created or truncated, 0666 before the umask,
// only once the server answered 200); the caller says where it went.
Status DownloadFile(const std::filesystem::path& filepath, const std::string& url);

}  // namespace zun::host
