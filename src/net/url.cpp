// URLs: taking apart an absolute http(s)/ws(s) URL and percent-escaping.

#include <cctype>
#include <charconv>

#include "net/net.hpp"

namespace zun::net {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void escapeByte(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xf];
}

}  // namespace

std::string EscapePath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
            c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
            out += ch;
        } else {
            escapeByte(out, c);
        }
    }
    return out;
}

std::string EscapeQuery(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            escapeByte(out, c);
        }
    }
    return out;
}

Result<URL> ParseURL(std::string_view text) {
    auto bad = [text](std::string_view why) { return fail(errorf("parse \"{}\": {}", text, why)); };
    if (text.empty()) return bad("empty url");
    auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return bad("missing protocol scheme");
    URL url;
    url.scheme = lower(text.substr(0, colon));
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
        return bad(fmt::format("unsupported protocol scheme \"{}\"", url.scheme));
    }
    std::string_view rest = text.substr(colon + 3);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.size() < rest.size()) url.path = std::string(rest.substr(authority.size()));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in host");
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad(fmt::format("invalid port \"{}\" after host", after));
            port = after.substr(1);
        }
    } else {
        auto c = authority.rfind(':');
        url.host = std::string(authority.substr(0, c));
        if (c != std::string_view::npos) port = authority.substr(c + 1);
    }
    if (url.host.empty()) return bad("missing host");
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return bad(fmt::format("invalid port \":{}\" after host", port));
        }
        url.port = static_cast<std::uint16_t>(value);
    } else {
        url.port = url.secure() ? 443 : 80;
    }
    return url;
}

Endpoint EndpointFor(const URL& url, TlsSettings tls) {
    if (url.secure()) return Endpoint::Tls(url.host, url.port, std::move(tls));
    return Endpoint::Tcp(url.host, url.port);
}

}  // namespace zun::net
