#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/zunsconf.hpp"

namespace fs = std::filesystem;

namespace zun::config {
namespace {

class ProjectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zun-project-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        projects = root / "odoo";
        fs::create_directories(projects);
        conf.Dirs.Project = projects.string();
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path makeProject(const fs::path& dir, bool with_odoo_conf = true) {
        fs::create_directories(dir / "conf");
        if (with_odoo_conf) std::ofstream(dir / "conf" / "odoo.conf") << "[options]\n";
        return dir;
    }
    // The rule's answer and what it printed on standard error.
    std::pair<bool, std::string> rule(const std::string& cwd) {
        testing::internal::CaptureStderr();
        bool in_project = IsProjectDir(conf, cwd);
        return {in_project, testing::internal::GetCapturedStderr()};
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path root, projects;
    ZunConf conf;
};

ZunsConf sampleProject() {
    ZunsConf project;
    project.Project.Name = "My Shop";
    project.Odoo = {"enterprise", "17.0"};
    project.Backup = {"b2", "", "key-id", "", "bucket-1"};
    return project;
}

TEST_F(ProjectFiles, WriteCreatesPrivateFileInOrder) {
    const fs::path file = root / "shop" / "conf" / "zuns.yaml";
    ASSERT_TRUE(sampleProject().Write(file));
    EXPECT_EQ(read(file),
              "project:\n"
              "    name: My Shop\n"
              "odoo:\n"
              "    edition: enterprise\n"
              "    version: \"17.0\"\n"
              "backup:\n"
              "    type: b2\n"
              "    endpoint: \"\"\n"
              "    access_key: key-id\n"
              "    secret_key: \"\"\n"
              "    bucket: bucket-1\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto loaded = LoadZunsConfig(root / "shop");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, sampleProject());
}

TEST_F(ProjectFiles, WriteFailureIsWrapped) {
    auto written = sampleProject().Write("/proc/zun-no-such-dir/zuns.yaml");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(ErrWrite));
    EXPECT_TRUE(written.error().message().starts_with("cannot create project zuns.yaml file: config: write error: "))
        << written.error().message();
}

TEST_F(ProjectFiles, LoadFailuresKeepTheSentinels) {
    auto missing = LoadZunsConfig(root / "shop");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrNotFound));
    EXPECT_TRUE(missing.error().message().starts_with("could not load zuns config: config: not found: read file "))
        << missing.error().message();

    fs::create_directories(root / "shop" / "conf");
    std::ofstream(root / "shop" / "conf" / "zuns.yaml") << "odoo:\n    version: [17]\n";
    auto mistyped = LoadZunsConfig(root / "shop");
    ASSERT_FALSE(mistyped);
    EXPECT_TRUE(mistyped.error().is(ErrParse));

    std::ofstream(root / "shop" / "conf" / "zuns.yaml") << "";
    auto empty = LoadZunsConfig(root / "shop");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "could not load config");
}

TEST_F(ProjectFiles, MissingSectionsReadBlank) {
    fs::create_directories(root / "shop" / "conf");
    std::ofstream(root / "shop" / "conf" / "zuns.yaml") << "odoo:\n    version: 18.2\n";
    auto loaded = LoadZunsConfig(root / "shop");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Odoo.Version, "18.2") << "an unquoted number is still the version text";
    EXPECT_EQ(loaded->Project.Name, "");
    EXPECT_EQ(loaded->Backup, ZunBackup{});
}

TEST_F(ProjectFiles, LoadFromWorkingDirectory) {
    const fs::path shop = makeProject(projects / "shop");
    ASSERT_TRUE(sampleProject().Write(shop / "conf" / "zuns.yaml"));
    const fs::path old_cwd = fs::current_path();
    fs::current_path(shop);
    ::setenv("PWD", shop.c_str(), 1);
    auto loaded = LoadZunsConfig();
    testing::internal::CaptureStderr();
    const auto in_project = CheckInProject(conf);
    const std::string printed = testing::internal::GetCapturedStderr();
    fs::current_path(old_cwd);
    ::setenv("PWD", old_cwd.c_str(), 1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Odoo.Version, "17.0");
    ASSERT_TRUE(in_project) << in_project.error().message();
    EXPECT_TRUE(*in_project);
    EXPECT_EQ(printed, "");
}

TEST_F(ProjectFiles, ProjectRule) {
    makeProject(projects / "shop");
    makeProject(projects / "bare", false);
    makeProject(root / "elsewhere" / "shop");
    fs::create_directories(projects / "shop" / "addons");
    fs::create_directory_symlink(projects, root / "link");

    struct Case {
        std::string cwd;
        bool in_project;
        std::string printed;
    };
    const Case cases[] = {
        {(projects / "shop").string(), true, ""},
        {(projects / "shop" / "addons").string(), false, ""},
        // The command that needs a project says why; the rule itself never prints.
        {(projects / "bare").string(), false, ""},
        {(root / "elsewhere" / "shop").string(), false, ""},
        {(root / "link" / "shop").string(), false, ""},
        {projects.string(), false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto [in_project, printed] = rule(c.cwd);
        EXPECT_EQ(in_project, c.in_project) << c.cwd;
        EXPECT_EQ(printed, c.printed) << c.cwd;
    }
}

TEST_F(ProjectFiles, ProjectDirWithTrailingSlashStillMatches) {
    makeProject(projects / "shop");
    conf.Dirs.Project = projects.string() + "/";
    EXPECT_TRUE(rule((projects / "shop").string()).first);
    conf.Dirs.Project = projects.string() + "//./";
    EXPECT_TRUE(rule((projects / "shop").string()).first);
}

TEST_F(ProjectFiles, BlankConfigurationHasNoProjects) {
    makeProject(projects / "shop");
    conf = ZunConf{};
    EXPECT_EQ(rule((projects / "shop").string()), std::make_pair(false, std::string()));
    EXPECT_EQ(rule("/"), std::make_pair(false, std::string()));
}

}  // namespace
}  // namespace zun::config
