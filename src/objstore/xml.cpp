#include "objstore/xml.hpp"

#include <charconv>
#include <cstdint>

namespace zun::objstore {
namespace {

void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool decodeEntity(std::string_view entity, std::string& out) {
    if (entity == "amp") return out.push_back('&'), true;
    if (entity == "lt") return out.push_back('<'), true;
    if (entity == "gt") return out.push_back('>'), true;
    if (entity == "quot") return out.push_back('"'), true;
    if (entity == "apos") return out.push_back('\''), true;
    if (entity.size() < 2 || entity[0] != '#') return false;
    const bool hex = entity[1] == 'x' || entity[1] == 'X';
    std::string_view digits = entity.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    appendUtf8(out, code);
    return true;
}

// Where the start tag <name ...> begins at or after `from`, and where its content starts.
bool findStartTag(std::string_view xml, std::string_view name, std::size_t from, std::size_t& content,
                  bool& empty_element) {
    const std::string open = "<" + std::string(name);
    for (std::size_t at = xml.find(open, from); at != std::string_view::npos; at = xml.find(open, at + 1)) {
        const std::size_t after = at + open.size();
        if (after >= xml.size()) return false;
        const char next = xml[after];
        if (next != '>' && next != ' ' && next != '/' && next != '\t' && next != '\n' && next != '\r') continue;
        const std::size_t close = xml.find('>', after);
        if (close == std::string_view::npos) return false;
        empty_element = xml[close - 1] == '/';
        content = close + 1;
        return true;
    }
    return false;
}

}  // namespace

std::vector<std::string_view> Elements(std::string_view xml, std::string_view name) {
    std::vector<std::string_view> found;
    const std::string close = "</" + std::string(name) + ">";
    std::size_t from = 0;
    std::size_t content = 0;
    bool empty_element = false;
    while (findStartTag(xml, name, from, content, empty_element)) {
        if (empty_element) {
            found.emplace_back();
            from = content;
            continue;
        }
        const std::size_t end = xml.find(close, content);
        if (end == std::string_view::npos) break;
        found.push_back(xml.substr(content, end - content));
        from = end + close.size();
    }
    return found;
}

std::optional<std::string> ElementText(std::string_view xml, std::string_view name) {
    auto found = Elements(xml, name);
    if (found.empty()) return std::nullopt;
    return XmlDecode(found.front());
}

std::string XmlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            const std::size_t semicolon = text.find(';', i);
            if (semicolon != std::string_view::npos && decodeEntity(text.substr(i + 1, semicolon - i - 1), out)) {
                i = semicolon;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace zun::objstore
