// Downloads over HTTP(S). The transfer itself is done by libcurl inside the
// download plugin (download/zun_download.h), opened on the first download:
// commands that download nothing never map libcurl.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "download/loader.hpp"
#include "host/download.hpp"
#include "host/files.hpp"
#include "host/text.hpp"

namespace zun::host {
namespace {

// Reason phrases for servers (and HTTP/2) that send none.
std::string_view standardReason(long code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// The caller's callbacks, reached from the plugin's C callbacks.
struct Transfer {
    const OnOkFn* on_ok = nullptr;
    const BodySink* sink = nullptr;
    const ProgressFn* progress = nullptr;
    bool started = false;        // on_ok has run
    std::optional<Error> error;  // failure of on_ok or sink

    bool start() {
        if (started) return true;
        started = true;
        if (*on_ok) {
            if (auto ok = (*on_ok)(); !ok) {
                error = ok.error();
                return false;
            }
        }
        return true;
    }
};

// The plugin calls these only for the body of a 200 answer.
extern "C" int onBody(void* user, const char* data, std::size_t size) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->start()) return 1;
    if (*transfer->sink) {
        if (auto ok = (*transfer->sink)(std::string_view(data, size)); !ok) {
            transfer->error = ok.error();
            return 1;
        }
    }
    return 0;
}

extern "C" void onProgress(void* user, std::uint64_t received, std::uint64_t total) {
    auto* transfer = static_cast<Transfer*>(user);
    if (*transfer->progress) (*transfer->progress)(received, total);
}

Error badStatus(long code, const std::string& reason) {
    std::string text = reason.empty() ? std::string(standardReason(code)) : reason;
    return errorf("bad status: {} {}", code, text);
}

}  // namespace

Status HttpGet(const std::string& url, const OnOkFn& on_ok, const BodySink& sink, const ProgressFn& progress) {
    auto plugin = download::Plugin();
    if (!plugin) return fail(plugin.error());

    Transfer transfer;
    transfer.on_ok = &on_ok;
    transfer.sink = &sink;
    transfer.progress = &progress;

    zun_download request{};
    request.version = ZUN_DOWNLOAD_VERSION;
    request.size = sizeof request;
    request.url = url.c_str();
    request.user = &transfer;
    request.on_body = onBody;
    request.on_progress = onProgress;

    switch ((*plugin)(&request)) {
        case ZUN_DOWNLOAD_OK: break;
        case ZUN_DOWNLOAD_BAD_STATUS: return fail(badStatus(request.status, request.reason));
        case ZUN_DOWNLOAD_STOPPED:
            if (transfer.error) return fail(*transfer.error);
            return fail(errorf("Get {}: transfer stopped", Quote(url)));
        case ZUN_DOWNLOAD_FAILED: return fail(errorf("Get {}: {}", Quote(url), request.error));
        default:
            return fail(errorf("cannot use the download plugin {}: it does not understand version {} of its interface",
                               download::PluginPath(), ZUN_DOWNLOAD_VERSION));
    }
    // A 200 answer with an empty body still counts as a download.
    if (!transfer.start()) return fail(*transfer.error);
    return {};
}

Status DownloadToFd(const std::string& url, int fd, const ProgressFn& progress) {
    BodySink sink = [fd](std::string_view chunk) -> Status {
        while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errorf("write: {}", errno_text(errno)));
            }
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    };
    return HttpGet(url, {}, sink, progress);
}

Status DownloadFile(const std::filesystem::path& filepath, const std::string& url) {
    // The body goes to a private temporary file beside the target, renamed
    // into place once complete: nothing is created on a bad status, a failed
    // transfer leaves no partial file, and a link planted at the target path
    // is replaced rather than written through.
    const std::string target = filepath.string();
    std::filesystem::path dir = filepath.parent_path();
    if (dir.empty()) dir = ".";
    std::string temp;
    int fd = -1;

    OnOkFn open_file = [&]() -> Status {
        temp = (dir / ("." + filepath.filename().string() + ".part-XXXXXX")).string();
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return fail(errorf("open {}: {}", target, errno_text(errno)));
        ::fchmod(fd, 0666 & ~CurrentUmask());
        return {};
    };
    BodySink write_body = [&](std::string_view chunk) -> Status {
        while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errorf("write {}: {}", target, errno_text(errno)));
            }
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    };

    Status status = HttpGet(url, open_file, write_body);
    if (fd < 0) return status;
    // Closed before the rename: a failed close may have lost written data,
    // and then the file must not appear at all.
    if (::close(fd) != 0 && status) status = fail(errorf("close {}: {}", target, errno_text(errno)));
    if (status && ::rename(temp.c_str(), target.c_str()) != 0) {
        status = fail(errorf("rename {}: {}", target, errno_text(errno)));
    }
    if (!status) ::unlink(temp.c_str());
    return status;
}

}  // namespace zun::host
