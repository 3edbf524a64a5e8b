// zun-download.so: an HTTP(S) GET through libcurl behind the one entry point
// of download/zun_download.h. Only that function is exported; everything
// else here has hidden visibility.

#include <curl/curl.h>

#include <string_view>
#include <type_traits>

#include "download/zun_download.h"
#include "plugin/curl_module.hpp"

namespace {

// The libcurl skeleton this module shares with the other HTTP module.
using namespace zun::plugin::curl;

struct Transfer {
    zun_download* request = nullptr;
    CURL* curl = nullptr;
    bool bad_status = false;  // the body of an answer other than 200 was refused
    bool stopped = false;     // on_body asked to stop
    uint64_t received = 0;
};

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
        CopyText(transfer->request->reason, reason);
    }
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (ResponseCode(transfer->curl) != 200) {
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
        request->on_progress(request->user, transfer->received, AnnouncedLength(transfer->curl));
    }
    return bytes;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zun_download_get(zun_download* request) {
    if (!Understood(request, ZUN_DOWNLOAD_VERSION)) return ZUN_DOWNLOAD_UNSUPPORTED;
    request->status = 0;
    request->reason[0] = '\0';
    request->error[0] = '\0';
    if (request->url == nullptr) {
        CopyText(request->error, "no URL given");
        return Finish(request, ZUN_DOWNLOAD_FAILED);
    }

    CURL* curl = NewHandle();
    if (curl == nullptr) {
        CopyText(request->error, "cannot initialise the HTTP client");
        return Finish(request, ZUN_DOWNLOAD_FAILED);
    }

    Transfer transfer;
    transfer.request = request;
    transfer.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {};
    SetCommonOptions(curl, request->url, error_buffer, onHeader, onBody, &transfer);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    CURLcode code = curl_easy_perform(curl);
    request->status = ResponseCode(curl);
    curl_easy_cleanup(curl);

    if (transfer.stopped) return Finish(request, ZUN_DOWNLOAD_STOPPED);
    if (transfer.bad_status || (code == CURLE_OK && request->status != 200)) {
        return Finish(request, ZUN_DOWNLOAD_BAD_STATUS);
    }
    if (code != CURLE_OK) {
        CopyText(request->error, ErrorText(code, error_buffer));
        return Finish(request, ZUN_DOWNLOAD_FAILED);
    }
    return Finish(request, ZUN_DOWNLOAD_OK);
}

static_assert(std::is_same_v<decltype(&zun_download_get), zun_download_fn>);
