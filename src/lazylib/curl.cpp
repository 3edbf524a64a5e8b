// The libcurl functions zun calls, each forwarding to libcurl.so.4 opened on
// the first call. When the library cannot be loaded every call fails in the
// way libcurl itself reports failure, and every error text it hands out reads
// "cannot load libcurl.so.4: <reason>", so callers need no special case.

#define CURL_DISABLE_TYPECHECK  // the type-checking macros would hide our definitions
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lazylib/lazylib.hpp"
#include "lazylib/shared_library.hpp"

namespace zun::lazylib {
namespace {

struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
};

struct Curl {
    bool loaded = false;
    std::string error;  // why it is not loaded
    CurlApi api;
};

// All functions are bound at once: a library lacking one of them is treated
// as missing, so handles of the real library and stand-ins never mix.
Curl load() {
    Curl curl;
    static SharedLibrary library;
    CurlApi& api = curl.api;
    bool ok = library.open(curlLibraryName()) &&  //
              library.bind(api.global_init, "curl_global_init") && library.bind(api.free, "curl_free") &&
              library.bind(api.slist_append, "curl_slist_append") &&
              library.bind(api.slist_free_all, "curl_slist_free_all") &&
              library.bind(api.easy_init, "curl_easy_init") &&
              library.bind(api.easy_setopt, "curl_easy_setopt") &&
              library.bind(api.easy_getinfo, "curl_easy_getinfo") &&
              library.bind(api.easy_perform, "curl_easy_perform") &&
              library.bind(api.easy_cleanup, "curl_easy_cleanup") &&
              library.bind(api.easy_strerror, "curl_easy_strerror") &&
              library.bind(api.multi_init, "curl_multi_init") &&
              library.bind(api.multi_setopt, "curl_multi_setopt") &&
              library.bind(api.multi_add_handle, "curl_multi_add_handle") &&
              library.bind(api.multi_remove_handle, "curl_multi_remove_handle") &&
              library.bind(api.multi_perform, "curl_multi_perform") &&
              library.bind(api.multi_poll, "curl_multi_poll") &&
              library.bind(api.multi_info_read, "curl_multi_info_read") &&
              library.bind(api.multi_cleanup, "curl_multi_cleanup") &&
              library.bind(api.multi_strerror, "curl_multi_strerror") && library.bind(api.url, "curl_url") &&
              library.bind(api.url_set, "curl_url_set") && library.bind(api.url_get, "curl_url_get") &&
              library.bind(api.url_cleanup, "curl_url_cleanup") &&
              library.bind(api.url_strerror, "curl_url_strerror");
    curl.loaded = ok;
    if (!ok) curl.error = library.error();
    return curl;
}

const Curl& curl() {
    static const Curl instance = load();
    return instance;
}

// The real functions, or null when libcurl cannot be loaded.
const CurlApi* real() { return curl().loaded ? &curl().api : nullptr; }

const char* loadError() { return curl().error.c_str(); }

// Stands in for easy, multi and URL handles when libcurl is missing, so the
// caller reaches the call that reports an error (with its error buffer).
struct StandIn {
    char* error_buffer = nullptr;
};

template <typename Handle>
Handle* newStandIn() {
    return reinterpret_cast<Handle*>(new (std::nothrow) StandIn);
}

template <typename Handle>
void deleteStandIn(Handle* handle) {
    delete reinterpret_cast<StandIn*>(handle);
}

// Lists stay usable without libcurl: callers build their headers before any
// call that could report the missing library.
curl_slist* appendWithoutCurl(curl_slist* list, const char* text) {
    auto* node = static_cast<curl_slist*>(std::malloc(sizeof(curl_slist)));
    char* copy = strdup(text);
    if (node == nullptr || copy == nullptr) {
        std::free(node);
        std::free(copy);
        return nullptr;
    }
    node->data = copy;
    node->next = nullptr;
    if (list == nullptr) return node;
    curl_slist* last = list;
    while (last->next != nullptr) last = last->next;
    last->next = node;
    return list;
}

void freeWithoutCurl(curl_slist* list) {
    while (list != nullptr) {
        curl_slist* next = list->next;
        std::free(list->data);
        std::free(list);
        list = next;
    }
}

using AnyFunction = void (*)();

// curl_easy_setopt and curl_multi_setopt are variadic, and so are the real
// ones: the single argument is read as the type its option's class stands for
// and passed on as that type.
template <typename Code, typename Setter>
Code forwardOption(int option, va_list args, Setter set, Code unknown) {
    if (option < CURLOPTTYPE_OBJECTPOINT) return set(va_arg(args, long));
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return set(va_arg(args, void*));
    if (option < CURLOPTTYPE_OFF_T) return set(va_arg(args, AnyFunction));
    if (option < CURLOPTTYPE_BLOB) return set(va_arg(args, curl_off_t));
    if (option < CURLOPTTYPE_BLOB + 10000) return set(va_arg(args, curl_blob*));
    return unknown;
}

// curl_easy_getinfo takes a pointer to the type of the item's class.
template <typename Getter>
CURLcode forwardInfo(CURLINFO info, va_list args, Getter get) {
    switch (info & CURLINFO_TYPEMASK) {
        case CURLINFO_STRING: return get(va_arg(args, char**));
        case CURLINFO_LONG: return get(va_arg(args, long*));
        case CURLINFO_DOUBLE: return get(va_arg(args, double*));
        case CURLINFO_SLIST: return get(va_arg(args, void**));  // also CURLINFO_PTR
        case CURLINFO_SOCKET: return get(va_arg(args, curl_socket_t*));
        case CURLINFO_OFF_T: return get(va_arg(args, curl_off_t*));
        default: return CURLE_UNKNOWN_OPTION;
    }
}

}  // namespace

bool curlLoaded() { return curl().loaded; }

}  // namespace zun::lazylib

using zun::lazylib::real;

extern "C" {

CURLcode curl_global_init(long flags) {
    return real() != nullptr ? real()->global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* pointer) {
    if (real() != nullptr)
        real()->free(pointer);
    else
        std::free(pointer);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return real() != nullptr ? real()->slist_append(list, text)
                             : zun::lazylib::appendWithoutCurl(list, text);
}

void curl_slist_free_all(curl_slist* list) {
    if (real() != nullptr)
        real()->slist_free_all(list);
    else
        zun::lazylib::freeWithoutCurl(list);
}

CURL* curl_easy_init() {
    return real() != nullptr ? real()->easy_init() : zun::lazylib::newStandIn<CURL>();
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLcode code = CURLE_FAILED_INIT;
    if (const auto* api = real(); api != nullptr) {
        code = zun::lazylib::forwardOption(
            option, args, [&](auto value) { return api->easy_setopt(handle, option, value); },
            CURLE_UNKNOWN_OPTION);
    } else if (handle != nullptr && option == CURLOPT_ERRORBUFFER) {
        reinterpret_cast<zun::lazylib::StandIn*>(handle)->error_buffer = va_arg(args, char*);
    }
    va_end(args);
    return code;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const auto* api = real();
    if (api == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    CURLcode code =
        zun::lazylib::forwardInfo(info, args, [&](auto pointer) { return api->easy_getinfo(handle, info, pointer); });
    va_end(args);
    return code;
}

CURLcode curl_easy_perform(CURL* handle) {
    if (real() != nullptr) return real()->easy_perform(handle);
    if (handle != nullptr) {
        char* buffer = reinterpret_cast<zun::lazylib::StandIn*>(handle)->error_buffer;
        if (buffer != nullptr) std::snprintf(buffer, CURL_ERROR_SIZE, "%s", zun::lazylib::loadError());
    }
    return CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    if (real() != nullptr)
        real()->easy_cleanup(handle);
    else
        zun::lazylib::deleteStandIn(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    return real() != nullptr ? real()->easy_strerror(code) : zun::lazylib::loadError();
}

CURLM* curl_multi_init() {
    return real() != nullptr ? real()->multi_init() : zun::lazylib::newStandIn<CURLM>();
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    const auto* api = real();
    if (api == nullptr) return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    CURLMcode code = zun::lazylib::forwardOption(
        option, args, [&](auto value) { return api->multi_setopt(multi, option, value); }, CURLM_UNKNOWN_OPTION);
    va_end(args);
    return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    return real() != nullptr ? real()->multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    return real() != nullptr ? real()->multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    if (real() != nullptr) return real()->multi_perform(multi, running);
    if (running != nullptr) *running = 0;
    return CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready) {
    if (real() != nullptr) return real()->multi_poll(multi, extra, count, timeout_ms, ready);
    if (ready != nullptr) *ready = 0;
    return CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    if (real() != nullptr) return real()->multi_info_read(multi, queued);
    if (queued != nullptr) *queued = 0;
    return nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    if (real() != nullptr) return real()->multi_cleanup(multi);
    zun::lazylib::deleteStandIn(multi);
    return CURLM_OK;
}

const char* curl_multi_strerror(CURLMcode code) {
    return real() != nullptr ? real()->multi_strerror(code) : zun::lazylib::loadError();
}

CURLU* curl_url() { return real() != nullptr ? real()->url() : zun::lazylib::newStandIn<CURLU>(); }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    return real() != nullptr ? real()->url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    if (real() != nullptr) return real()->url_get(url, part, content, flags);
    if (content != nullptr) *content = nullptr;
    return CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
    if (real() != nullptr)
        real()->url_cleanup(url);
    else
        zun::lazylib::deleteStandIn(url);
}

const char* curl_url_strerror(CURLUcode code) {
    return real() != nullptr ? real()->url_strerror(code) : zun::lazylib::loadError();
}

}  // extern "C"
