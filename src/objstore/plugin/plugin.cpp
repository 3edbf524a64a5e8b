// zun-s3.so: one HTTP exchange with an object store through libcurl behind
// the one entry point of objstore/zun_s3.h. Only that function is exported;
// everything else here has hidden visibility.

#include <curl/curl.h>

#include <string_view>
#include <type_traits>

#include "objstore/zun_s3.h"
#include "plugin/curl_module.hpp"

namespace {

// The libcurl skeleton this module shares with the other HTTP module.
using namespace zun::plugin::curl;

struct Exchange {
    zun_s3_request* request = nullptr;
    CURL* curl = nullptr;
    bool stopped = false;
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) exchange->request->etag[0] = '\0';  // a new answer (after 100 Continue)
    if (startsWithNoCase(line, "etag:")) CopyText(exchange->request->etag, trimmed(line.substr(5)));
    return size * count;
}

void recordAnswer(Exchange* exchange) {
    zun_s3_request* request = exchange->request;
    request->status = ResponseCode(exchange->curl);
    request->content_length = AnnouncedLength(exchange->curl);
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    zun_s3_request* request = exchange->request;
    const std::size_t bytes = size * count;
    recordAnswer(exchange);
    if (request->on_body != nullptr && request->on_body(request->user, data, bytes) != 0) {
        exchange->stopped = true;
        return 0;
    }
    return bytes;
}

std::size_t onSend(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    zun_s3_request* request = exchange->request;
    if (request->on_send == nullptr) return 0;
    std::size_t given = request->on_send(request->user, buffer, size * count);
    if (given == ZUN_S3_SEND_STOP) {
        exchange->stopped = true;
        return CURL_READFUNC_ABORT;
    }
    return given;
}

curl_slist* headerList(const char* const* headers) {
    // Without this curl waits for "100 Continue" before a large body.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const char* const* header = headers; header != nullptr && *header != nullptr && list != nullptr; ++header) {
        curl_slist* longer = curl_slist_append(list, *header);
        if (longer == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = longer;
    }
    return list;
}

void setMethod(CURL* curl, const zun_s3_request* request) {
    const std::string_view method = request->method;
    const auto body_size = static_cast<curl_off_t>(request->body_size);
    if (method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, body_size);
    } else if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request->method);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zun_s3_exchange(zun_s3_request* request) {
    if (!Understood(request, ZUN_S3_VERSION)) return ZUN_S3_UNSUPPORTED;
    request->status = 0;
    request->content_length = 0;
    request->etag[0] = '\0';
    request->error[0] = '\0';
    if (request->url == nullptr || request->method == nullptr) {
        CopyText(request->error, "no URL or method given");
        return Finish(request, ZUN_S3_FAILED);
    }

    CURL* curl = NewHandle();
    curl_slist* headers = curl != nullptr ? headerList(request->headers) : nullptr;
    if (curl == nullptr || headers == nullptr) {
        if (curl != nullptr) curl_easy_cleanup(curl);
        CopyText(request->error, "cannot initialise the HTTP client");
        return Finish(request, ZUN_S3_FAILED);
    }

    Exchange exchange;
    exchange.request = request;
    exchange.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {};
    SetCommonOptions(curl, request->url, error_buffer, onHeader, onBody, &exchange);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onSend);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
    if (request->connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request->connect_timeout_ms);
    if (request->low_speed_seconds > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request->low_speed_seconds);
    }
    setMethod(curl, request);

    CURLcode code = curl_easy_perform(curl);
    recordAnswer(&exchange);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (exchange.stopped) return Finish(request, ZUN_S3_STOPPED);
    if (code != CURLE_OK) {
        CopyText(request->error, ErrorText(code, error_buffer));
        return Finish(request, ZUN_S3_FAILED);
    }
    return Finish(request, ZUN_S3_OK);
}

static_assert(std::is_same_v<decltype(&zun_s3_exchange), zun_s3_exchange_fn>);
