#include "config/odooconf.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "host/files.hpp"
#include "host/text.hpp"

namespace zun::config {
namespace {

using Member = std::variant<std::string OdooConfig::*, std::int64_t OdooConfig::*, std::uint64_t OdooConfig::*,
                            bool OdooConfig::*>;

struct Setting {
    const char* key;
    Member member;
};

// The fields in declaration order with their keys in odoo.conf.
const std::vector<Setting>& settings() {
    static const std::vector<Setting> table = {
        {"addons_path", &OdooConfig::AddonsPath},
        {"data_dir", &OdooConfig::DataDir},
        {"admin_passwd", &OdooConfig::AdminPasswd},
        {"without_demo", &OdooConfig::WithoutDemo},
        {"csv_internal_sep", &OdooConfig::CsvInternalSep},
        {"reportgz", &OdooConfig::Reportgz},
        {"server_wide_modules", &OdooConfig::ServerWideModules},
        {"db_host", &OdooConfig::DBHost},
        {"db_port", &OdooConfig::DBPort},
        {"db_maxconn", &OdooConfig::DBMaxconn},
        {"db_user", &OdooConfig::DBUser},
        {"db_password", &OdooConfig::DBPassword},
        {"db_name", &OdooConfig::DBName},
        {"db_template", &OdooConfig::DBTemplate},
        {"db_sslmode", &OdooConfig::DBSslmode},
        {"list_db", &OdooConfig::ListDB},
        {"proxy_mode", &OdooConfig::ProxyMode},
        {"logfile", &OdooConfig::Logfile},
        {"log_level", &OdooConfig::LogLevel},
        {"log_handler", &OdooConfig::LogHandler},
        {"workers", &OdooConfig::Workers},
        {"max_cron_threads", &OdooConfig::MaxCronThreads},
        {"limit_time_cpu", &OdooConfig::LimitTimeCPU},
        {"limit_time_real", &OdooConfig::LimitTimeReal},
        {"limit_memory_soft", &OdooConfig::LimitMemorySoft},
        {"limit_memory_hard", &OdooConfig::LimitMemoryHard},
        {"limit_request", &OdooConfig::LimitRequest},
    };
    return table;
}

// The text of a number that does not parse, in the words of Go's strconv.
template <class Number>
std::string parseFailure(std::string_view function, std::string_view text, std::errc ec) {
    const char* reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return fmt::format("strconv.{}: parsing {}: {}", function, host::Quote(text), reason);
}

template <class Number>
bool parseNumber(std::string_view text, Number& out, std::errc& ec) {
    std::string_view digits = text;
    // Signed numbers may carry a leading '+', which from_chars refuses.
    if (std::is_signed_v<Number> && digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out, 10);
    ec = error;
    if (error == std::errc() && end != digits.data() + digits.size()) ec = std::errc::invalid_argument;
    if (digits.empty()) ec = std::errc::invalid_argument;
    return ec == std::errc();
}

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string replaceAll(std::string_view text, char from, char to) {
    std::string result(text);
    for (auto& c : result) {
        if (c == from) c = to;
    }
    return result;
}

}  // namespace

std::string DatabaseName(std::string_view projectName, std::string_view domain) {
    return replaceAll(projectName, '-', '_') + "_" + replaceAll(domain, '.', '_');
}

Result<std::string> OdooConfig::Render(std::string_view projectName, std::string_view edition, const ZunConf& zunConf,
                                       const EmbedFS& embedFS) const {
    TemplateData data = {
        {"enterprise_dir", ""},
        {"admin_passwd", AdminPasswd},
        {"without_demo", WithoutDemo},
        {"reportgz", Reportgz},
        {"server_wide_modules", ServerWideModules},
        {"db_host", zunConf.Database.Host},
        {"db_port", std::to_string(zunConf.Database.Port)},
        {"db_maxconn", std::to_string(DBMaxconn)},
        {"db_user", zunConf.Database.Username},
        {"db_password", zunConf.Database.Password},
        {"db_name", DatabaseName(projectName, zunConf.System.Domain)},
        {"db_template", DBTemplate},
        {"db_sslmode", DBSslmode},
        {"list_db", ListDB ? "true" : "false"},
        {"proxy_mode", ProxyMode ? "true" : "false"},
        {"logfile", Logfile},
        {"log_level", LogLevel},
        {"log_handler", LogHandler},
        {"workers", std::to_string(Workers)},
        {"max_cron_threads", std::to_string(MaxCronThreads)},
        {"limit_time_cpu", std::to_string(LimitTimeCPU)},
        {"limit_time_real", std::to_string(LimitTimeReal)},
        {"limit_memory_soft", std::to_string(LimitMemorySoft)},
        {"limit_memory_hard", std::to_string(LimitMemoryHard)},
        {"limit_request", std::to_string(LimitRequest)},
    };
    if (edition == "enterprise") data["enterprise_dir"] = "/opt/odoo/enterprise,/opt/odoo/industry,";

    auto parsed = Template::ParseFS(embedFS, "odoo.conf");
    if (!parsed) return fail(wrap(parsed.error(), "cannot parse odoo.conf template {}", parsed.error()));

    // A line break inside a value would end the setting early and turn the
    // rest of the value into settings of its own.
    for (const auto& [key, value] : data) {
        if (value.find_first_of("\r\n") != std::string::npos) {
            Error cause = errorf("value of {} contains a line break", key);
            return fail(wrap(cause, "cannot write odoo.conf file {}", cause));
        }
    }
    auto rendered = parsed->Execute(data);
    if (!rendered) return fail(wrap(rendered.error(), "cannot write odoo.conf file {}", rendered.error()));
    return rendered;
}

Status OdooConfig::Write(std::string_view projectName, const std::filesystem::path& confDir, std::string_view edition,
                         const ZunConf& zunConf, const EmbedFS& embedFS) const {
    auto rendered = Render(projectName, edition, zunConf, embedFS);
    if (!rendered) return fail(rendered.error());
    // It holds the database and master passwords: owner only, also when an
    // older file was readable by others.
    if (auto written = host::WriteFileAtomic(confDir / "odoo.conf", *rendered, 0600,
                                             {.beneath = confDir.parent_path(), .keepExistingMode = false});
        !written) {
        return fail(wrap(written.error(), "cannot create odoo.conf file {}", written.error()));
    }
    return {};
}

Result<OdooConfig> LoadOdooConfig(const std::filesystem::path& cwd) {
    const std::filesystem::path path = cwd / "conf" / "odoo.conf";
    auto content = host::ReadRegularFile(path);
    if (!content) return fail(wrap(content.error(), "cannot open odoo.conf file {}", content.error()));
    return ParseOdooConfig(*content);
}

std::map<std::string, std::string> ParseOdooConfText(std::string_view text) {
    // A line longer than this ends the reading, as a line scanner would.
    constexpr std::size_t max_line = 64 * 1024;
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.size() + (end == std::string_view::npos ? 0 : 1) > max_line) break;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        values[std::string(trimBlanks(line.substr(0, equals)))] = std::string(trimBlanks(line.substr(equals + 1)));
    }
    return values;
}

OdooConfig ParseOdooConfig(std::string_view text) { return BuildOdooConfig(ParseOdooConfText(text)); }

OdooConfig BuildOdooConfig(const std::map<std::string, std::string>& kvals) {
    OdooConfig config;
    for (const auto& setting : settings()) {
        auto found = kvals.find(setting.key);
        if (found == kvals.end()) continue;
        const std::string& text = found->second;
        std::visit(
            [&](auto member) {
                using Field = std::remove_reference_t<decltype(config.*member)>;
                if constexpr (std::is_same_v<Field, bool>) {
                    config.*member = text == "true";
                } else if constexpr (std::is_same_v<Field, std::string>) {
                    config.*member = text;
                } else {
                    constexpr bool is_signed = std::is_signed_v<Field>;
                    Field number = 0;
                    std::errc ec{};
                    if (parseNumber(text, number, ec)) {
                        config.*member = number;
                    } else {
                        config.Problems.push_back(
                            fmt::format("{} {}", is_signed ? "error converting to int" : "error converting to uint",
                                        parseFailure<Field>(is_signed ? "ParseInt" : "ParseUint", text, ec)));
                    }
                }
            },
            setting.member);
    }
    return config;
}

OdooConfig& OdooConfig::SetAdminPassword(std::string value) {
    AdminPasswd = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetDBHost(std::string value) {
    DBHost = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetDBPort(std::string value) {
    DBPort = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetDBMaxConn(std::int64_t value) {
    DBMaxconn = value;
    return *this;
}
OdooConfig& OdooConfig::SetDBUser(std::string value) {
    DBUser = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetDBPassword(std::string value) {
    DBPassword = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetDBName(std::string value) {
    DBName = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetDBSslmode(std::string value) {
    DBSslmode = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetLogFile(std::string value) {
    Logfile = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetLogLevel(std::string value) {
    LogLevel = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetLogHandler(std::string value) {
    LogHandler = std::move(value);
    return *this;
}
OdooConfig& OdooConfig::SetWorkers(std::uint64_t value) {
    Workers = value;
    return *this;
}
OdooConfig& OdooConfig::SetMaxCronThreads(std::uint64_t value) {
    MaxCronThreads = value;
    return *this;
}
OdooConfig& OdooConfig::SetLimitTimeCPU(std::uint64_t value) {
    LimitTimeCPU = value;
    return *this;
}
OdooConfig& OdooConfig::SetLimitTimeReal(std::uint64_t value) {
    LimitTimeReal = value;
    return *this;
}
OdooConfig& OdooConfig::SetLimitMemorySoft(std::uint64_t value) {
    LimitMemorySoft = value;
    return *this;
}
OdooConfig& OdooConfig::SetLimitMemoryHard(std::uint64_t value) {
    LimitMemoryHard = value;
    return *this;
}
OdooConfig& OdooConfig::SetLimitRequest(std::uint64_t value) {
    LimitRequest = value;
    return *this;
}

}  // namespace zun::config
