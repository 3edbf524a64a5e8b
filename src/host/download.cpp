#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "host/host.hpp"

namespace zun::host {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

struct Transfer {
    CURL* curl = nullptr;
    const OnOkFn* on_ok = nullptr;
    const BodySink* sink = nullptr;
    const ProgressFn* progress = nullptr;
    std::string reason;          // reason phrase of the latest status line
    bool started = false;        // on_ok has run
    bool bad_status = false;     // body of a non-200 response was refused
    std::optional<Error> error;  // failure of on_ok or sink
    std::uint64_t received = 0;

    long responseCode() const {
        long code = 0;
        ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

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

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found\r\n": keep the text after the code.
        transfer->reason.clear();
        auto first_space = line.find(' ');
        if (first_space != std::string_view::npos) {
            auto second_space = line.find(' ', first_space + 1);
            if (second_space != std::string_view::npos) {
                auto reason = line.substr(second_space + 1);
                while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
                    reason.remove_suffix(1);
                }
                transfer->reason = std::string(reason);
            }
        }
    }
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->responseCode() != 200) {
        transfer->bad_status = true;
        return 0;
    }
    if (!transfer->start()) return 0;
    if (*transfer->sink) {
        if (auto ok = (*transfer->sink)(std::string_view(data, bytes)); !ok) {
            transfer->error = ok.error();
            return 0;
        }
    }
    transfer->received += bytes;
    if (*transfer->progress) {
        curl_off_t total = -1;
        ::curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*transfer->progress)(transfer->received, total > 0 ? static_cast<std::uint64_t>(total) : 0);
    }
    return bytes;
}

Error badStatus(long code, const std::string& reason) {
    std::string text = reason.empty() ? std::string(standardReason(code)) : reason;
    return errorf("bad status: {} {}", code, text);
}

}  // namespace

Status HttpGet(const std::string& url, const OnOkFn& on_ok, const BodySink& sink,
               const ProgressFn& progress) {
    globalInit();
    CURL* curl = ::curl_easy_init();
    if (curl == nullptr) return fail(errorf("Get {}: cannot initialise the HTTP client", Quote(url)));

    Transfer transfer;
    transfer.curl = curl;
    transfer.on_ok = &on_ok;
    transfer.sink = &sink;
    transfer.progress = &progress;

    char error_buffer[CURL_ERROR_SIZE] = {};
    ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    ::curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    ::curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    ::curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    ::curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    ::curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = ::curl_easy_perform(curl);
    long status = transfer.responseCode();
    ::curl_easy_cleanup(curl);

    if (transfer.error) return fail(*transfer.error);
    if (transfer.bad_status || (code == CURLE_OK && status != 200)) {
        return fail(badStatus(status, transfer.reason));
    }
    if (code != CURLE_OK) {
        std::string reason = error_buffer[0] != '\0' ? error_buffer : ::curl_easy_strerror(code);
        return fail(errorf("Get {}: {}", Quote(url), reason));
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
    if (status && ::rename(temp.c_str(), target.c_str()) != 0) {
        status = fail(errorf("rename {}: {}", target, errno_text(errno)));
    }
    if (!status) {
        ::close(fd);
        ::unlink(temp.c_str());
        return status;
    }
    fmt::print("Downloaded file to {}\n", target);
    std::fflush(stdout);
    if (::close(fd) != 0) {
        fmt::print(stderr, "warning: failed to close file {}: {}\n", target, errno_text(errno));
    }
    return {};
}

}  // namespace zun::host
