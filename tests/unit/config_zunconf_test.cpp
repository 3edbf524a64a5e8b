#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/zunconf.hpp"
#include "host/files.hpp"

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace zun::config {
namespace {

using zun::test::EnvVar;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t modeOf(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A temporary home with $XDG_CONFIG_HOME pointing at <home>/cfg.
class ZunConfFiles : public ::testing::Test {
protected:
    void SetUp() override {
        home = zun::test::makeTempDir("zun-conf");
        ASSERT_FALSE(home.empty());
        config_dir = home / "cfg";
        file = config_dir / "zun" / "zun.yaml";
        xdg.emplace("XDG_CONFIG_HOME", config_dir.string());
    }
    void TearDown() override {
        xdg.reset();
        fs::remove_all(home);
    }
    void writeConfig(const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::string loadError() {
        auto loaded = LoadZunConfig();
        EXPECT_FALSE(loaded);
        return loaded ? "" : loaded.error().message();
    }

    fs::path home, config_dir, file;
    std::optional<EnvVar> xdg;
};

std::string defaultYAML(const fs::path& home) {
    return "database:\n"
           "    host: db\n"
           "    port: 5432\n"
           "    username: odoo\n"
           "    password: quirtzel\n"
           "    pg_password: quirtzel\n"
           "    version: 18\n"
           "    image: pgdg-trixie\n"
           "dirs:\n"
           "    repo: " +
           (home / "workspace/repos/odoo").string() +
           "\n"
           "    project: " +
           (home / "workspace/odoo").string() +
           "\n"
           "backup:\n"
           "    type: b2\n"
           "    endpoint: \"\"\n"
           "    access_key: \"\"\n"
           "    secret_key: \"\"\n"
           "    bucket: \"\"\n"
           "incus:\n"
           "    socket: /var/lib/incus/unix.socket\n"
           "    type: unix\n"
           "    url: http://localhost\n"
           "    limit_cpu_allowance: 25\n"
           "    limit_memory: 2GiB\n"
           "system:\n"
           "    domain: local\n"
           "    ssh_key: id_rsa\n";
}

TEST_F(ZunConfFiles, FirstRunWritesDefaultsAndCreatesDirectories) {
    InitZunConfig();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read(file), defaultYAML(home));
    const mode_t mask = host::CurrentUmask();
    EXPECT_EQ(modeOf(file), 0640 & ~mask);
    EXPECT_EQ(modeOf(config_dir / "zun"), 0755 & ~mask);
    EXPECT_TRUE(fs::is_directory(home / "workspace/repos/odoo"));
    EXPECT_TRUE(fs::is_directory(home / "workspace/odoo"));
    EXPECT_EQ(modeOf(home / "workspace/odoo"), 0755 & ~mask);

    auto loaded = LoadZunConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, DefaultZunConf(home));
    EXPECT_EQ(loaded->Dirs.Project, (home / "workspace/odoo").string());
}

TEST_F(ZunConfFiles, ExistingFileIsNeverOverwritten) {
    writeConfig("system:\n    domain: test\n");
    InitZunConfig();
    EXPECT_EQ(read(file), "system:\n    domain: test\n");
    EXPECT_FALSE(fs::exists(home / "workspace"));
    auto loaded = LoadZunConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->System.Domain, "test");
    EXPECT_EQ(loaded->Database.Port, 0) << "defaults are not merged in";
    EXPECT_EQ(loaded->Dirs.Project, "");
}

TEST_F(ZunConfFiles, DeletedFileIsWrittenAgain) {
    InitZunConfig();
    fs::remove(file);
    InitZunConfig();
    EXPECT_EQ(read(file), defaultYAML(home));
}

TEST_F(ZunConfFiles, WithoutAConfigDirectoryNothingIsCreated) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string message;
    };
    const Case cases[] = {
        {"relative/cfg", home.string(), "could not get user config dir: path in $XDG_CONFIG_HOME is relative"},
        {std::nullopt, std::nullopt, "could not get user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined"},
    };
    const fs::path old_cwd = fs::current_path();
    fs::current_path(home);
    for (const auto& c : cases) {
        EnvVar xdg_var("XDG_CONFIG_HOME", c.xdg);
        EnvVar home_var("HOME", c.home);
        InitZunConfig();
        EXPECT_TRUE(fs::is_empty(home)) << c.message;
        auto loaded = LoadZunConfig();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), c.message);
    }
    fs::current_path(old_cwd);
}

TEST_F(ZunConfFiles, MissingFileIsNotFound) {
    auto loaded = LoadZunConfig();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(ErrNotFound));
    EXPECT_FALSE(loaded.error().is(ErrParse));
    EXPECT_EQ(loaded.error().message(), "zun.yaml not found in " + config_dir.string() +
                                            ": config: not found: read file " + file.string() + ": open " +
                                            file.string() + ": No such file or directory");
}

TEST_F(ZunConfFiles, UnreadableFileIsNeitherNotFoundNorParseError) {
    fs::create_directories(file);
    auto loaded = LoadZunConfig();
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().is(ErrNotFound));
    EXPECT_FALSE(loaded.error().is(ErrParse));
    EXPECT_EQ(loaded.error().message(), "zun.yaml not found in " + config_dir.string() + ": read file " +
                                            file.string() + ": read " + file.string() + ": not a regular file");
}

TEST_F(ZunConfFiles, OnlySmallRegularFilesWithoutNulAreRead) {
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(loadError().ends_with(": read " + file.string() + ": not a regular file")) << loadError();
    fs::remove(file);
    fs::create_symlink("/dev/zero", file);
    EXPECT_TRUE(loadError().ends_with(": read " + file.string() + ": not a regular file")) << loadError();
    fs::remove(file);

    writeConfig("# padding\n" + std::string(1 << 20, '#') + "\n");
    EXPECT_TRUE(loadError().ends_with(": larger than 1048576 bytes")) << loadError();

    // A NUL would silently cut the value short.
    using namespace std::string_literals;
    writeConfig("system:\n    domain: lo\0cal.evil\n"s);
    auto loaded = LoadZunConfig();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(ErrParse));
    EXPECT_TRUE(loaded.error().message().ends_with(": yaml: line 2: NUL character in document"))
        << loaded.error().message();
}

TEST_F(ZunConfFiles, MalformedOrMistypedFilesFailWithParseError) {
    const std::string documents[] = {
        "database: [unclosed\n",
        "database:\n    host: db\n  port: 5432\n    bad indentation: x\n",
        "database:\n    port: abc\n",
        "database:\n    port: \"5432\"\n",
        "database:\n    port: 54.32\n",
        "incus:\n    limit_cpu_allowance: [25]\n",
        "database: 5\n",
        "system:\n    domain: {nested: map}\n",
        "just a string\n",
        "- a\n- list\n",
    };
    for (const auto& text : documents) {
        writeConfig(text);
        auto loaded = LoadZunConfig();
        ASSERT_FALSE(loaded) << text;
        EXPECT_TRUE(loaded.error().is(ErrParse)) << text;
        const std::string prefix =
            "zun.yaml not found in " + config_dir.string() + ": config: parse error: unmarshal " + file.string() + ": ";
        EXPECT_TRUE(loaded.error().message().starts_with(prefix)) << loaded.error().message();
    }
}

TEST_F(ZunConfFiles, WrongTypeNamesLineAndValue) {
    writeConfig("database:\n    host: db\n    port: abc\n");
    EXPECT_TRUE(loadError().ends_with(": yaml: line 3: cannot unmarshal !!str `abc` into int64")) << loadError();
}

TEST_F(ZunConfFiles, EmptyOrNullDocumentCannotBeLoaded) {
    for (const std::string text : {"", "\n", "~\n", "---\n", "# only a comment\n", "null\n"}) {
        writeConfig(text);
        EXPECT_EQ(loadError(), "could not load config") << "document: " << text;
    }
}

TEST_F(ZunConfFiles, MissingSectionsAndKeysStayBlankAndUnknownKeysAreIgnored) {
    writeConfig(
        "database:\n    host: pg\n    port: 6432\n    future_key: 1\n"
        "dirs:\n    project: /p\n"
        "extra_section:\n    a: b\n"
        "system:\n    domain: dev.test\n    ssh_key:\n");
    auto loaded = LoadZunConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Database.Host, "pg");
    EXPECT_EQ(loaded->Database.Port, 6432);
    EXPECT_EQ(loaded->Database.Version, 0);
    EXPECT_EQ(loaded->Dirs.Project, "/p");
    EXPECT_EQ(loaded->Incus, ZunIncus{});
    EXPECT_EQ(loaded->Backup, ZunBackup{});
    EXPECT_EQ(loaded->System.Domain, "dev.test");
    EXPECT_EQ(loaded->System.SSHKey, "");
}

TEST_F(ZunConfFiles, CertificateKeysAreReadAndWrittenOnlyWhenSet) {
    writeConfig(
        "incus:\n    type: http\n    url: https://incus.example:8443\n    client_cert: /c/client.crt\n"
        "    client_key: /c/client.key\n    server_cert: /c/server.crt\n");
    auto loaded = LoadZunConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Incus.ClientCert, "/c/client.crt");
    EXPECT_EQ(loaded->Incus.ClientKey, "/c/client.key");
    EXPECT_EQ(loaded->Incus.ServerCert, "/c/server.crt");

    ZunConf conf = *loaded;
    conf.Incus.ClientKey.clear();
    ASSERT_TRUE(WriteYAMLFile(file, conf, 0640));
    const std::string text = read(file);
    EXPECT_NE(text.find("    limit_memory: \"\"\n    client_cert: /c/client.crt\n    server_cert: /c/server.crt\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("client_key"), std::string::npos) << text;
}

TEST_F(ZunConfFiles, TestTemplateLimitIsReadAndWrittenOnlyWhenSet) {
    writeConfig("database:\n    image: pg\n    test_templates: 2\n");
    auto loaded = LoadZunConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Database.TestTemplates, 2);
    ASSERT_TRUE(WriteYAMLFile(file, *loaded, 0640));
    EXPECT_NE(read(file).find("    image: pg\n    test_templates: 2\n"), std::string::npos) << read(file);

    ZunConf conf = *loaded;
    conf.Database.TestTemplates = 0;
    ASSERT_TRUE(WriteYAMLFile(file, conf, 0640));
    EXPECT_EQ(read(file).find("test_templates"), std::string::npos) << read(file);
}

TEST_F(ZunConfFiles, SignedSixtyFourBitIntegers) {
    writeConfig("database:\n    port: -1\n    version: 9223372036854775807\n");
    auto loaded = LoadZunConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Database.Port, -1);
    EXPECT_EQ(loaded->Database.Version, 9223372036854775807);
    writeConfig("database:\n    version: 9223372036854775808\n");
    EXPECT_FALSE(LoadZunConfig());
}

TEST_F(ZunConfFiles, StringsThatLookLikeOtherTypesSurviveARoundTrip) {
    ZunConf conf;
    conf.Database.Host = "true";
    conf.Database.Password = "123";
    conf.Database.PgPassword = "a: b # c";
    conf.Database.Image = "null";
    conf.Backup.Endpoint = "https://s3.example.test/?a=1&b=2";
    conf.Backup.AccessKey = " leading blank";
    conf.Backup.SecretKey = "#hash";
    conf.Backup.Bucket = "line\nbreak";
    conf.Incus.LimitMemory = "1.5";
    conf.System.Domain = "yes";
    conf.System.SSHKey = "~";
    conf.Backup.Type = "s3\r";
    conf.Dirs.Repo = "trailing blank ";
    conf.Incus.Type = "tab\t";
    conf.Database.Username = "bell\a";
    ASSERT_TRUE(WriteYAMLFile(file, conf, 0640));
    std::optional<ZunConf> loaded;
    ASSERT_TRUE(LoadYAMLFile(file, loaded));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, conf);
    const std::string text = read(file);
    EXPECT_NE(text.find("    host: \"true\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    password: \"123\"\n"), std::string::npos) << text;
}

TEST_F(ZunConfFiles, OtherUsersFileIsLookedUpByAccount) {
    const fs::path old_cwd = fs::current_path();
    fs::current_path(home);
    testing::internal::CaptureStderr();
    auto loaded = LoadZunConfigUser("zun-no-such-user");
    const std::string warning = testing::internal::GetCapturedStderr();
    fs::current_path(old_cwd);
    // The unknown account is the failure: no .config of the working directory is read instead.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "user lookup for \"zun-no-such-user\" failed: user: unknown user zun-no-such-user");
    EXPECT_EQ(warning, "");
}

TEST_F(ZunConfFiles, EnsureDirCreatesParentsAndAcceptsExistingPaths) {
    ASSERT_TRUE(MakeMissingDirs(home / "a/b/c", 0700));
    EXPECT_TRUE(fs::is_directory(home / "a/b/c"));
    EXPECT_EQ(modeOf(home / "a/b"), 0700 & ~host::CurrentUmask());
    std::ofstream(home / "plain") << "x";
    EXPECT_TRUE(MakeMissingDirs(home / "plain", 0755)) << "an existing path of any kind is accepted";
    EXPECT_TRUE(MakeMissingDirs(home / "plain" / "below", 0755)) << "a state that cannot be read is accepted";
}

TEST_F(ZunConfFiles, EnsureDirReportsMkdirFailure) {
    auto made = MakeMissingDirs("/proc/zun-no-such-dir/sub", 0755);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message().starts_with("mkdir /proc/zun-no-such-dir/sub: mkdir /proc/zun-no-such-dir: "))
        << made.error().message();
}

TEST_F(ZunConfFiles, WriteFailuresAreWriteErrors) {
    auto written = WriteYAMLFile("/proc/zun-no-such-dir/zun.yaml", ZunConf{}, 0640);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(ErrWrite));
    EXPECT_TRUE(written.error().message().starts_with("config: write error: ensure dir /proc/zun-no-such-dir: "))
        << written.error().message();

    auto into_proc = WriteYAMLFile("/proc/self/zun.yaml", ZunConf{}, 0640);
    ASSERT_FALSE(into_proc);
    EXPECT_TRUE(into_proc.error().is(ErrWrite));
    EXPECT_TRUE(into_proc.error().message().starts_with("config: write error: write file /proc/self/zun.yaml: "))
        << into_proc.error().message();
}

// The server follows the projects' allowance unless zun.yaml gives its own;
// the key is written only when set, so a file without it keeps following.
TEST(DatabaseCPUAllowance, OwnValueElseTheProjects) {
    struct Case {
        const char* yaml;
        std::int64_t allowance;
        bool keyWritten;
    };
    const Case cases[] = {
        {"database:\n    limit_cpu_allowance: 60\nincus:\n    limit_cpu_allowance: 25\n", 60, true},
        {"database:\n    host: db\nincus:\n    limit_cpu_allowance: 25\n", 25, false},
        {"database:\n    limit_cpu_allowance: 0\nincus:\n    limit_cpu_allowance: 30\n", 30, false},
        {"database:\n    host: db\n", 0, false},
    };
    for (const auto& c : cases) {
        std::optional<ZunConf> conf;
        ASSERT_TRUE(DecodeYAMLText("zun.yaml", c.yaml, conf)) << c.yaml;
        ASSERT_TRUE(conf) << c.yaml;
        EXPECT_EQ(DatabaseCPUAllowance(*conf), c.allowance) << c.yaml;
        auto text = EncodeYAML(*conf);
        ASSERT_TRUE(text) << text.error().message();
        const auto database = text->substr(0, text->find("dirs:"));
        EXPECT_EQ(database.find("limit_cpu_allowance") != std::string::npos, c.keyWritten) << *text;
    }
}

}  // namespace
}  // namespace zun::config
