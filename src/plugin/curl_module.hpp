#pragma once

// What the plugin modules that speak HTTP through libcurl (zun-download.so,
// zun-s3.so) share: the check of the request struct they are handed, the
// easy handle, the options every exchange sets, and the C text fields they
// answer in. Header-only and compiled into those modules alone: no zun
// library includes it, so nothing else is linked with libcurl.

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

namespace zun::plugin::curl {

// Whether `request` is a struct of this module's layout: not null, of
// `version` and at least as large as the module's. Of any other nothing
// beyond its first two fields may be touched.
template <typename Request>
bool Understood(const Request* request, std::uint32_t version) {
    return request != nullptr && request->version == version && request->size >= sizeof(Request);
}

// Copies `text` into a C text field, cut to fit, always ended by NUL.
template <std::size_t N>
void CopyText(char (&to)[N], std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// Stores `outcome` in the request and returns it.
template <typename Request>
int Finish(Request* request, int outcome) {
    request->outcome = outcome;
    return outcome;
}

// A new easy handle, null when libcurl cannot be set up. The library's
// global set-up runs once per module, on its first exchange.
inline CURL* NewHandle() {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return global == CURLE_OK ? curl_easy_init() : nullptr;
}

// The options of every exchange: `url` over http or https only, no signals
// (the caller's handlers stay), libcurl's message into `errors`, and the
// header and body callbacks, both handed `user`.
inline void SetCommonOptions(CURL* curl, const char* url, char (&errors)[CURL_ERROR_SIZE], curl_write_callback onHeader,
                             curl_write_callback onBody, void* user) {
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, user);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
}

// What went wrong in a failed transfer: libcurl's own message when it left
// one in `errors`, else the text of `code`.
inline std::string_view ErrorText(CURLcode code, const char (&errors)[CURL_ERROR_SIZE]) {
    return errors[0] != '\0' ? std::string_view(errors) : std::string_view(curl_easy_strerror(code));
}

// The status code of the answer so far, 0 before one came.
inline long ResponseCode(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// The body size the answer announced, 0 when unknown.
inline std::uint64_t AnnouncedLength(CURL* curl) {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

}  // namespace zun::plugin::curl
