// zun-download.so: an HTTP(S) GET through libcurl behind the one entry point
// of download/zun_download.h. Only that function is exported; everything
// else here has hidden visibility.

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "download/zun_download.h"

namespace {

struct Transfer {
    zun_download* request = nullptr;
    CURL* curl = nullptr;
    bool bad_status = false;  // the body of an answer other than 200 was refused
    bool stopped = false;     // on_body asked to stop
    uint64_t received = 0;

    long responseCode() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

void copyText(char (&to)[ZUN_DOWNLOAD_TEXT_SIZE], std::string_view text) {
    std::size_t n = std::min(text.size(), sizeof to - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// Keeps the reason phrase of every status line ("HTTP/1.1 404 Not Found"):
// the last one seen belongs to the final answer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        std::string_view reason;
        auto first_space = line.find(' ');
        if (first_space != std::string_view::npos) {
            auto second_space = line.find(' ', first_space + 1);
            if (second_space != std::string_view::npos) {
                reason = line.substr(second_space + 1);
                while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
            }
        }
        copyText(transfer->request->reason, reason);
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
    zun_download* request = transfer->request;
    if (request->on_body != nullptr && request->on_body(request->user, data, bytes) != 0) {
        transfer->stopped = true;
        return 0;
    }
    transfer->received += bytes;
    if (request->on_progress != nullptr) {
        curl_off_t total = -1;
        curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        request->on_progress(request->user, transfer->received, total > 0 ? static_cast<uint64_t>(total) : 0);
    }
    return bytes;
}

int finish(zun_download* request, int outcome) {
    request->outcome = outcome;
    return outcome;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zun_download_get(zun_download* request) {
    if (request == nullptr) return ZUN_DOWNLOAD_UNSUPPORTED;
    if (request->version != ZUN_DOWNLOAD_VERSION || request->size < sizeof(zun_download)) {
        // Nothing beyond the first two fields may be written: their layout is unknown.
        return ZUN_DOWNLOAD_UNSUPPORTED;
    }
    request->status = 0;
    request->reason[0] = '\0';
    request->error[0] = '\0';
    if (request->url == nullptr) {
        copyText(request->error, "no URL given");
        return finish(request, ZUN_DOWNLOAD_FAILED);
    }

    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = global == CURLE_OK ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
        copyText(request->error, "cannot initialise the HTTP client");
        return finish(request, ZUN_DOWNLOAD_FAILED);
    }

    Transfer transfer;
    transfer.request = request;
    transfer.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request->url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(curl);
    request->status = transfer.responseCode();
    curl_easy_cleanup(curl);

    if (transfer.stopped) return finish(request, ZUN_DOWNLOAD_STOPPED);
    if (transfer.bad_status || (code == CURLE_OK && request->status != 200)) {
        return finish(request, ZUN_DOWNLOAD_BAD_STATUS);
    }
    if (code != CURLE_OK) {
        copyText(request->error, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
        return finish(request, ZUN_DOWNLOAD_FAILED);
    }
    return finish(request, ZUN_DOWNLOAD_OK);
}

static_assert(std::is_same_v<decltype(&zun_download_get), zun_download_fn>);
