#pragma once

// conf/odoo.conf: the settings record, its template writer and its reader.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/templates.hpp"
#include "config/zunconf.hpp"

namespace zun::config {

struct OdooConfig {
    std::string AddonsPath;
    std::string DataDir;
    std::string AdminPasswd;
    std::string WithoutDemo;
    std::string CsvInternalSep;
    std::string Reportgz;
    std::string ServerWideModules;
    std::string DBHost;
    std::string DBPort;
    std::int64_t DBMaxconn = 0;
    std::string DBUser;
    std::string DBPassword;
    std::string DBName;
    std::string DBTemplate;
    std::string DBSslmode;
    bool ListDB = false;
    bool ProxyMode = false;
    std::string Logfile;
    std::string LogLevel;
    std::string LogHandler;
    std::uint64_t Workers = 0;
    std::uint64_t MaxCronThreads = 0;
    std::uint64_t LimitTimeCPU = 0;
    std::uint64_t LimitTimeReal = 0;
    std::uint64_t LimitMemorySoft = 0;
    std::uint64_t LimitMemoryHard = 0;
    std::uint64_t LimitRequest = 0;
    // Values that could not be read as the setting's number ("error
    // converting to int strconv.ParseInt: ..."); the setting keeps its zero.
    // Never written back.
    std::vector<std::string> Problems;

    bool operator==(const OdooConfig&) const = default;

    // Renders <confDir>/odoo.conf from the "odoo.conf" template of `embedFS`.
    // The database connection comes from `zunConf`, the database name from
    // `projectName` and System.Domain; "enterprise" (exactly) adds the
    // enterprise and industry add-on paths. Errors: "cannot parse odoo.conf
    // template <cause>", "cannot write odoo.conf file <cause>", "cannot create
    // odoo.conf file <cause>". The file is replaced atomically and is 0600:
    // it holds passwords. It is never written through a symbolic link nor
    // into a conf directory that is one.
    // The text Write would write, with the same checks and errors (except
    // the creation error).
    Result<std::string> Render(std::string_view projectName, std::string_view edition, const ZunConf& zunConf,
                               const EmbedFS& embedFS) const;
    Status Write(std::string_view projectName, const std::filesystem::path& confDir, std::string_view edition,
                 const ZunConf& zunConf, const EmbedFS& embedFS) const;

    OdooConfig& SetAdminPassword(std::string value);
    OdooConfig& SetDBHost(std::string value);
    OdooConfig& SetDBPort(std::string value);
    OdooConfig& SetDBMaxConn(std::int64_t value);
    OdooConfig& SetDBUser(std::string value);
    OdooConfig& SetDBPassword(std::string value);
    OdooConfig& SetDBName(std::string value);
    OdooConfig& SetDBSslmode(std::string value);
    OdooConfig& SetLogFile(std::string value);
    OdooConfig& SetLogLevel(std::string value);
    OdooConfig& SetLogHandler(std::string value);
    OdooConfig& SetWorkers(std::uint64_t value);
    OdooConfig& SetMaxCronThreads(std::uint64_t value);
    OdooConfig& SetLimitTimeCPU(std::uint64_t value);
    OdooConfig& SetLimitTimeReal(std::uint64_t value);
    OdooConfig& SetLimitMemorySoft(std::uint64_t value);
    OdooConfig& SetLimitMemoryHard(std::uint64_t value);
    OdooConfig& SetLimitRequest(std::uint64_t value);
};

// The database name of a project: "my-shop" with domain "dev.test" gives
// "my_shop_dev_test".
std::string DatabaseName(std::string_view projectName, std::string_view domain);

// Reads <cwd>/conf/odoo.conf, which must be a regular file of at most 1 MiB.
// The only error: "cannot open odoo.conf file <cause>".
Result<OdooConfig> LoadOdooConfig(const std::filesystem::path& cwd);

// The "key = value" lines of an odoo.conf text (blanks around both trimmed,
// lines without "=" skipped, a later key wins).
std::map<std::string, std::string> ParseOdooConfText(std::string_view text);
// BuildOdooConfig(ParseOdooConfText(text)).
OdooConfig ParseOdooConfig(std::string_view text);

// Fills a record from key/value texts; bad numbers print a conversion message
// on standard output and stay 0.
OdooConfig BuildOdooConfig(const std::map<std::string, std::string>& kvals);

}  // namespace zun::config
