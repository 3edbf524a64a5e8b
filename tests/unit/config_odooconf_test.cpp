#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/odooconf.hpp"
#include "host/files.hpp"

namespace fs = std::filesystem;

namespace zun::config {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;

class OdooConfFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zun-odooconf-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        project = pattern;
        confDir = project / "conf";
        fs::create_directories(confDir);
        zun.Database = {"db", 5432, "odoo", "quirtzel", "pg-secret", 18, "pgdg-trixie"};
        zun.System.Domain = "local";
    }
    void TearDown() override { fs::remove_all(project); }
    std::string written() {
        std::ifstream in(confDir / "odoo.conf");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void handEdit(const std::string& text) { std::ofstream(confDir / "odoo.conf") << text; }
    static std::string lineOf(const std::string& text, const std::string& key) {
        auto start = text.find("\n" + key + " = ");
        if (start == std::string::npos) return "";
        auto end = text.find('\n', start + 1);
        return text.substr(start + 1, end - start - 1);
    }

    fs::path project, confDir;
    ZunConf zun;
    EmbedFS templates;
};

OdooConfig newProjectSettings() {
    OdooConfig settings;
    settings.SetAdminPassword("wrenfaltic")
        .SetDBMaxConn(64)
        .SetDBSslmode("prefer")
        .SetLogLevel("info")
        .SetLogHandler(":INFO")
        .SetWorkers(2)
        .SetMaxCronThreads(1)
        .SetLimitTimeCPU(600)
        .SetLimitTimeReal(1200)
        .SetLimitMemorySoft(2147483648)
        .SetLimitMemoryHard(2684354560)
        .SetLimitRequest(8192);
    settings.WithoutDemo = "all";
    settings.ServerWideModules = "base,web";
    settings.DBTemplate = "template0";
    settings.ProxyMode = true;
    return settings;
}

TEST_F(OdooConfFiles, CommunityFileWholeText) {
    ASSERT_TRUE(newProjectSettings().Write("my-shop", confDir, "community", zun, templates));
    EXPECT_EQ(written(),
              "[options]\n"
              "addons_path = /opt/odoo/odoo/addons,/opt/odoo/design-themes,/opt/odoo/addons\n"
              "data_dir = /opt/odoo/data\n"
              "\n"
              "# server defaults\n"
              "admin_passwd = wrenfaltic\n"
              "without_demo = all\n"
              "csv_internal_sep = ;\n"
              "reportgz = \n"
              "server_wide_modules = base,web\n"
              "\n"
              "# database connection\n"
              "db_host = db\n"
              "db_port = 5432\n"
              "db_maxconn = 64\n"
              "db_user = odoo\n"
              "db_password = quirtzel\n"
              "db_name = my_shop_local\n"
              "db_template = template0\n"
              "db_sslmode = prefer\n"
              "list_db = false\n"
              "\n"
              "# http settings\n"
              "proxy_mode = true\n"
              "\n"
              "# logging\n"
              "logfile = \n"
              "log_level = info\n"
              "log_handler = :INFO\n"
              "\n"
              "# system limits\n"
              "workers = 2\n"
              "max_cron_threads = 1\n"
              "limit_time_cpu = 600\n"
              "limit_time_real = 1200\n"
              "limit_memory_soft = 2147483648\n"
              "limit_memory_hard = 2684354560\n"
              "limit_request = 8192\n");
    struct stat st;
    ASSERT_EQ(::stat((confDir / "odoo.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600 & ~host::CurrentUmask()) << "it holds passwords";
}

TEST_F(OdooConfFiles, PasswordsNeverReachOthersOrLinkedPlaces) {
    // An older file readable by everyone is tightened.
    handEdit("db_password = old\n");
    ::chmod((confDir / "odoo.conf").c_str(), 0644);
    ASSERT_TRUE(OdooConfig{}.Write("shop", confDir, "community", zun, templates));
    struct stat st;
    ASSERT_EQ(::stat((confDir / "odoo.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600 & ~host::CurrentUmask());

    // A conf directory that is a link leads nowhere.
    const fs::path elsewhere = project / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(confDir);
    fs::create_directory_symlink(elsewhere, confDir);
    auto status = OdooConfig{}.Write("shop", confDir, "community", zun, templates);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().ends_with(confDir.string() + " is a symbolic link"))
        << status.error().message();
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(OdooConfFiles, ReadingRefusesWhatIsNoPlainFile) {
    fs::remove(confDir / "odoo.conf");
    ASSERT_EQ(::mkfifo((confDir / "odoo.conf").c_str(), 0600), 0);
    auto loaded = LoadOdooConfig(project);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "cannot open odoo.conf file read " + (confDir / "odoo.conf").string() + ": not a regular file");
}

TEST_F(OdooConfFiles, EditionDecidesTheAddonsPath) {
    const std::string community = "addons_path = /opt/odoo/odoo/addons,/opt/odoo/design-themes,/opt/odoo/addons";
    const std::pair<std::string, std::string> cases[] = {
        {"enterprise",
         "addons_path = /opt/odoo/odoo/addons,/opt/odoo/design-themes,/opt/odoo/enterprise,/opt/odoo/industry,"
         "/opt/odoo/addons"},
        {"community", community},
        {"Enterprise", community},
        {"", community},
    };
    for (const auto& [edition, line] : cases) {
        ASSERT_TRUE(OdooConfig{}.Write("shop", confDir, edition, zun, templates));
        EXPECT_EQ(written().substr(10, written().find('\n', 10) - 10), line) << edition;
    }
}

TEST_F(OdooConfFiles, DatabaseNameJoinsProjectAndDomain) {
    EXPECT_EQ(DatabaseName("my-shop", "local"), "my_shop_local");
    EXPECT_EQ(DatabaseName("my-shop", "dev.test"), "my_shop_dev_test");
    zun.System.Domain = "dev.test";
    ASSERT_TRUE(OdooConfig{}.Write("a-b-c", confDir, "community", zun, templates));
    EXPECT_EQ(lineOf(written(), "db_name"), "db_name = a_b_c_dev_test");
}

TEST_F(OdooConfFiles, ConnectionComesFromTheGlobalConfigurationOnReadBack) {
    OdooConfig settings = newProjectSettings();
    settings.SetDBHost("ignored-host").SetDBPort("1").SetDBUser("ignored").SetDBPassword("ignored").SetDBName("x");
    settings.ListDB = false;
    ASSERT_TRUE(settings.Write("shop", confDir, "community", zun, templates));
    auto loaded = LoadOdooConfig(project);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->DBHost, "db");
    EXPECT_EQ(loaded->DBPort, "5432");
    EXPECT_EQ(loaded->DBUser, "odoo");
    EXPECT_EQ(loaded->DBPassword, "quirtzel");
    EXPECT_EQ(loaded->DBName, "shop_local");
    EXPECT_TRUE(loaded->ProxyMode);
    EXPECT_FALSE(loaded->ListDB);
    EXPECT_EQ(loaded->AdminPasswd, "wrenfaltic");
    EXPECT_EQ(loaded->DBMaxconn, 64);
    EXPECT_EQ(loaded->LimitMemoryHard, 2684354560u);
    EXPECT_EQ(loaded->CsvInternalSep, ";");
    EXPECT_EQ(loaded->AddonsPath, "/opt/odoo/odoo/addons,/opt/odoo/design-themes,/opt/odoo/addons");
}

TEST_F(OdooConfFiles, HandEditedFileEdgeCases) {
    handEdit(
        "[options]\n"
        "list_db = True\n"
        "proxy_mode=true\n"
        "workers = -1\n"
        "db_maxconn = lots\n"
        "db_password = a=b\n"
        "; admin_passwd = commented\n"
        "admin_passwd = first\n"
        "admin_passwd =   second  \n"
        "limit_request = +5\n"
        "unknown_key = 1\n"
        "no equals sign here\n");
    testing::internal::CaptureStdout();
    auto loaded = LoadOdooConfig(project);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(loaded->ListDB);
    EXPECT_TRUE(loaded->ProxyMode);
    EXPECT_EQ(loaded->Workers, 0u);
    EXPECT_EQ(loaded->DBMaxconn, 0);
    EXPECT_EQ(loaded->DBPassword, "a=b");
    EXPECT_EQ(loaded->AdminPasswd, "second");
    EXPECT_EQ(loaded->LimitRequest, 0u);
    EXPECT_EQ(printed, "");  // the command shows the problems
    EXPECT_EQ(loaded->Problems,
              (std::vector<std::string>{"error converting to int strconv.ParseInt: parsing \"lots\": invalid syntax",
                                        "error converting to uint strconv.ParseUint: parsing \"-1\": invalid syntax",
                                        "error converting to uint strconv.ParseUint: parsing \"+5\": invalid syntax"}));
}

TEST_F(OdooConfFiles, OverlongLineEndsReadingSilently) {
    handEdit("db_name = before\n" + std::string(70 * 1024, 'x') + "\nlog_level = after\n");
    auto loaded = LoadOdooConfig(project);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->DBName, "before");
    EXPECT_EQ(loaded->LogLevel, "");
}

TEST_F(OdooConfFiles, MissingFileIsTheOnlyReadError) {
    auto loaded = LoadOdooConfig(project / "elsewhere");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "cannot open odoo.conf file open " +
                                            (project / "elsewhere/conf/odoo.conf").string() +
                                            ": No such file or directory");
}

TEST(BuildOdooConfig, NumbersAtTheirLimits) {
    testing::internal::CaptureStdout();
    OdooConfig config = BuildOdooConfig({{"db_maxconn", "-9223372036854775808"},
                                         {"limit_memory_hard", "18446744073709551615"},
                                         {"limit_memory_soft", "18446744073709551616"},
                                         {"workers", ""}});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(config.DBMaxconn, INT64_MIN);
    EXPECT_EQ(config.LimitMemoryHard, UINT64_MAX);
    EXPECT_EQ(config.LimitMemorySoft, 0u);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(config.Problems,
              (std::vector<std::string>{
                  "error converting to uint strconv.ParseUint: parsing \"\": invalid syntax",
                  "error converting to uint strconv.ParseUint: parsing \"18446744073709551616\": value out of range"}));
}

TEST_F(OdooConfFiles, LineBreakInAValueIsRefused) {
    handEdit("db_name = untouched\n");
    zun.Database.Password = "secret\nadmin_passwd = injected";
    auto status = OdooConfig{}.Write("shop", confDir, "community", zun, templates);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "cannot write odoo.conf file value of db_password contains a line break");
    EXPECT_EQ(written(), "db_name = untouched\n");
}

TEST_F(OdooConfFiles, TemplateAndCreationFailures) {
    EmbedFS broken(Files{{"odoo.conf", "db_name = {{ .db_name"}});
    auto parse = OdooConfig{}.Write("shop", confDir, "community", zun, broken);
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error().message(), "cannot parse odoo.conf template template: odoo.conf:1: unclosed action");

    EmbedFS unknown_key(Files{{"odoo.conf", "x = {{ .no_such_key }}\n"}});
    auto execute = OdooConfig{}.Write("shop", confDir, "community", zun, unknown_key);
    ASSERT_FALSE(execute);
    EXPECT_TRUE(execute.error().message().starts_with("cannot write odoo.conf file template: odoo.conf:1: "))
        << execute.error().message();

    auto create = OdooConfig{}.Write("shop", project / "missing-dir", "community", zun, templates);
    ASSERT_FALSE(create);
    EXPECT_TRUE(create.error().message().starts_with("cannot create odoo.conf file ")) << create.error().message();
}

}  // namespace
}  // namespace zun::config
