// libcurl reached through the forwarding functions of zun_lazylib: the library
// is mapped only once called, and every class of option and information item
// arrives with its value intact (a value passed on with the wrong type shows
// as a wrong request, a wrong answer or a crash). Requests go to a one-shot
// HTTP server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "lazylib/lazylib.hpp"
#include "test_support.hpp"

namespace {

using zun::test::isMapped;

// Taken before any test runs.
const bool curlMappedAtStart = isMapped("libcurl");

// Accepts one connection on 127.0.0.1, records the request and sends
// `response`; without a response it stays silent until the client leaves.
class LoopbackServer {
public:
    explicit LoopbackServer(std::optional<std::string> response) : response_(std::move(response)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // What the client sent; waits for the connection to end.
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) return;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        readRequest(client);
        if (response_) {
            std::size_t sent = 0;
            while (sent < response_->size()) {
                ssize_t n = send(client, response_->data() + sent, response_->size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        } else {
            char byte;
            pollfd gone{client, POLLIN, 0};
            while (poll(&gone, 1, 10000) == 1 && recv(client, &byte, 1, 0) > 0) {
            }
        }
        close(client);
    }

    void readRequest(int client) {
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        while (request_.size() < wanted) {
            pollfd readable{client, POLLIN, 0};
            if (poll(&readable, 1, 10000) != 1) return;
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request_.append(buffer, static_cast<std::size_t>(n));
            std::size_t end = request_.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t body = 0;
            if (std::size_t at = request_.find("Content-Length: "); at != std::string::npos && at < end)
                body = std::stoul(request_.substr(at + 16));
            wanted = end + 4 + body;
        }
    }

    std::optional<std::string> response_;
    int listener_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

const std::string kHello =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: flavour=lazy\r\n"
    "Content-Length: 5\r\nConnection: close\r\n\r\nhello";

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

TEST(LazyCurl, IsMappedOnlyOnceCalled) {
    EXPECT_FALSE(curlMappedAtStart);
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    EXPECT_TRUE(zun::lazylib::curlLoaded());
    EXPECT_TRUE(isMapped("libcurl.so.4"));
}

TEST(LazyCurl, EveryOptionAndInfoClassIsForwarded) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    LoopbackServer server(kHello);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::string body;
    int marker = 0;
    curl_slist* headers = curl_slist_append(nullptr, "X-Zun-Probe: forwarded");
    const char cert[] = "not a certificate";
    curl_blob blob{const_cast<char*>(cert), sizeof cert - 1, CURL_BLOB_COPY};

    const std::string url = server.url("/probe");
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);                      // string
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L), CURLE_OK);                     // long
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers), CURLE_OK);                    // slist
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);                 // function
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);                       // object
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);                       // object
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "abcdefgh"), CURLE_OK);                 // object
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{3}), CURLE_OK);     // off_t
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""), CURLE_OK);                         // string
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);                     // blob
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);

    std::string request = server.request();
    EXPECT_TRUE(request.starts_with("POST /probe HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nX-Zun-Probe: forwarded\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Length: 3\r\n"), std::string::npos) << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\nabc")) << request;
    EXPECT_EQ(body, "hello");

    long status = 0;
    char* type = nullptr;
    double seconds = -1;
    curl_off_t uploaded = -1;
    curl_slist* cookies = nullptr;
    int* privateData = nullptr;
    curl_socket_t socket = 0;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type), CURLE_OK);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type, "text/plain");
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &seconds), CURLE_OK);
    EXPECT_GT(seconds, 0.0);
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded), CURLE_OK);
    EXPECT_EQ(uploaded, 3);
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privateData), CURLE_OK);
    EXPECT_EQ(privateData, &marker);
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies), CURLE_OK);
    ASSERT_NE(cookies, nullptr);
    EXPECT_TRUE(std::string(cookies->data).ends_with("\tflavour\tlazy")) << cookies->data;
    EXPECT_EQ(cookies->next, nullptr);
    // The connection was closed by the server: no socket is left.
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket), CURLE_OK);
    EXPECT_EQ(socket, CURL_SOCKET_BAD);

    curl_slist_free_all(cookies);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

TEST(LazyCurl, LongTimeoutIsHonoured) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    LoopbackServer silent(std::nullopt);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    const std::string url = silent.url();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 300L);
    auto start = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_perform(easy);
    auto elapsed = std::chrono::steady_clock::now() - start;
    curl_easy_cleanup(easy);
    EXPECT_EQ(code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(code);
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(LazyCurl, MultiTransferCompletes) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    LoopbackServer server(kHello);
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    ASSERT_NE(multi, nullptr);
    ASSERT_NE(easy, nullptr);
    std::string body;
    const std::string url = server.url("/multi");
    EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L), CURLM_OK);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_multi_add_handle(multi, easy), CURLM_OK);

    std::optional<CURLcode> result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && std::chrono::steady_clock::now() < deadline) {
        int running = 0;
        ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
        }
        if (!result) {
            ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 100, nullptr), CURLM_OK);
        }
    }
    EXPECT_EQ(curl_multi_remove_handle(multi, easy), CURLM_OK);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, CURLE_OK);
    EXPECT_EQ(body, "hello");
    EXPECT_TRUE(server.request().starts_with("GET /multi HTTP/1.1\r\n"));
    // An easy handle is not a multi handle; libcurl's own text reports that.
    EXPECT_STREQ(curl_multi_strerror(curl_multi_add_handle(easy, easy)), "Invalid multi handle");
    curl_easy_cleanup(easy);
    EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

TEST(LazyCurl, UrlPartsAreJoinedByLibcurl) {
    CURLU* url = curl_url();
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(curl_url_set(url, CURLUPART_URL, "http://127.0.0.1:8443/base", 0), CURLUE_OK);
    EXPECT_EQ(curl_url_set(url, CURLUPART_PATH, "/1.0/a b", CURLU_URLENCODE), CURLUE_OK);
    EXPECT_EQ(curl_url_set(url, CURLUPART_QUERY, "project=x&y", CURLU_APPENDQUERY | CURLU_URLENCODE), CURLUE_OK);
    char* full = nullptr;
    ASSERT_EQ(curl_url_get(url, CURLUPART_URL, &full, 0), CURLUE_OK);
    ASSERT_NE(full, nullptr);
    EXPECT_STREQ(full, "http://127.0.0.1:8443/1.0/a%20b?project=x%26y");
    curl_free(full);
    CURLUcode bad = curl_url_set(url, CURLUPART_PORT, "eighty", 0);
    EXPECT_EQ(bad, CURLUE_BAD_PORT_NUMBER);
    EXPECT_STREQ(curl_url_strerror(bad), "Port number was not a decimal number between 0 and 65535");
    EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
    curl_url_cleanup(url);
}

}  // namespace
