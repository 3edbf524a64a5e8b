#include "config/json.hpp"

#include <cstdio>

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

std::string mask(const std::string& secret) { return secret.empty() ? "" : "********"; }

}  // namespace

std::string Prettyprint(const nlohmann::ordered_json& value) {
    try {
        return htmlSafe(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (const std::exception& e) {
        fmt::print("Error marshaling to JSON: {}\n", e.what());
        std::fflush(stdout);
        return "";
    }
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
