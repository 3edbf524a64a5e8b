#include "config/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "host/text.hpp"

namespace zun::config {
namespace {

// <, > and & only occur inside strings in encoded JSON, so escaping them in
// the whole text is safe. U+2028 and U+2029 are escaped too, for the same
// script-embedding reason.
std::string htmlSafe(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
            out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void appendString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8Length(text, i);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else if (length == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                       (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
                out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

Status appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) return fail(errorf("unsupported value: {}", value));
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Plain decimals in the usual range, exponent form outside it.
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   plain ? std::chars_format::fixed : std::chars_format::scientific);
    if (ec != std::errc()) return fail(errorf("unsupported value: {}", value));
    out.append(buffer, end);
    return {};
}

void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

Status appendIndented(std::string& out, const nlohmann::json& value, int depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: out += "null"; return {};
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; return {};
        case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
        case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return {};
        case Type::number_float: return appendDouble(out, value.get<double>());
        case Type::string: appendString(out, value.get_ref<const std::string&>()); return {};
        case Type::array: {
            if (value.empty()) {
                out += "[]";
                return {};
            }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                newline(out, depth + 1);
                if (auto s = appendIndented(out, element, depth + 1); !s) return s;
            }
            newline(out, depth);
            out.push_back(']');
            return {};
        }
        case Type::object: {
            if (value.empty()) {
                out += "{}";
                return {};
            }
            // nlohmann's object is a std::map: members already in byte order.
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                newline(out, depth + 1);
                appendString(out, name);
                out += ": ";
                if (auto s = appendIndented(out, member, depth + 1); !s) return s;
            }
            newline(out, depth);
            out.push_back('}');
            return {};
        }
        default: return fail(errorf("unsupported value type: {}", value.type_name()));
    }
}

std::string mask(const std::string& secret) { return secret.empty() ? "" : "********"; }

}  // namespace

std::string Prettyprint(const nlohmann::ordered_json& value) {
    // With invalid UTF-8 replaced, dump throws only std::bad_alloc, which
    // goes up like that of any other allocation.
    return htmlSafe(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<std::string> EncodeIndented(const nlohmann::json& value) {
    std::string out;
    if (auto s = appendIndented(out, value, 0); !s) return fail(s.error());
    return out;
}

nlohmann::ordered_json ZunConfJSONUnmasked(const ZunConf& conf) {
    nlohmann::ordered_json json;
    json["database"] = {
        {"host", conf.Database.Host},
        {"port", conf.Database.Port},
        {"username", conf.Database.Username},
        {"password", conf.Database.Password},
        {"pg_password", conf.Database.PgPassword},
        {"version", conf.Database.Version},
        {"image", conf.Database.Image},
    };
    if (conf.Database.LimitCPUAllowance != 0) json["database"]["limit_cpu_allowance"] = conf.Database.LimitCPUAllowance;
    json["dirs"] = {
        {"repo", conf.Dirs.Repo},
        {"project", conf.Dirs.Project},
    };
    json["backup"] = {
        {"type", conf.Backup.Type},
        {"endpoint", conf.Backup.Endpoint},
        {"access_key", conf.Backup.AccessKey},
        {"secret_key", conf.Backup.SecretKey},
        {"bucket", conf.Backup.Bucket},
    };
    json["incus"] = {
        {"socket", conf.Incus.Socket},
        {"type", conf.Incus.Type},
        {"url", host::RedactURL(conf.Incus.URL)},  // never show a password
        {"limit_cpu_allowance", conf.Incus.LimitCPUAllowance},
        {"limit_memory", conf.Incus.LimitMemory},
    };
    // The optional keys show only when set; they are paths, never the keys' contents.
    for (const auto& [key, value] :
         {std::pair{"client_cert", &conf.Incus.ClientCert}, std::pair{"client_key", &conf.Incus.ClientKey},
          std::pair{"server_cert", &conf.Incus.ServerCert}}) {
        if (!value->empty()) json["incus"][key] = *value;
    }
    json["system"] = {
        {"domain", conf.System.Domain},
        {"ssh_key", conf.System.SSHKey},
    };
    return json;
}

nlohmann::ordered_json ZunConfJSON(const ZunConf& conf) {
    nlohmann::ordered_json json = ZunConfJSONUnmasked(conf);
    json["database"]["password"] = mask(conf.Database.Password);
    json["database"]["pg_password"] = mask(conf.Database.PgPassword);
    json["backup"]["access_key"] = mask(conf.Backup.AccessKey);
    json["backup"]["secret_key"] = mask(conf.Backup.SecretKey);
    return json;
}

}  // namespace zun::config
