#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/templates.hpp"
#include "host/files.hpp"

namespace fs = std::filesystem;

namespace zun::config {
namespace {

using Files = std::map<std::string, std::string, std::less<>>;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbedFS, HoldsTheTemplateFilesAndImageRecipesAsBuilt) {
    EmbedFS fs_set;
    EXPECT_EQ(fs_set.Names(), (std::vector<std::string>{"Caddyfile", "config.alloy", "images/common.sh",
                                                        "images/database.sh", "images/odoo.service",
                                                        "images/project.sh", "images/zuns", "odoo.conf", "ruff.toml"}));
    for (const auto& name : fs_set.Names()) {
        EXPECT_EQ(std::string(*fs_set.Lookup(name)), read(fs::path(ZUN_SOURCE_DIR) / "templates" / name)) << name;
    }
    EXPECT_FALSE(fs_set.Lookup("missing"));
}

TEST(Template, SubstitutesNamedValuesAndCopiesEverythingElse) {
    auto parsed = Template::Parse("t", "{{.A}}-{{ .b_2 }}-{host} {{.A}}{uri}\n");
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto text = parsed->Execute({{"A", "x{{.b_2}}"}, {"b_2", "y"}});
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "x{{.b_2}}-y-{host} x{{.b_2}}{uri}\n") << "values are inserted as they are, not re-expanded";
}

TEST(Template, ParseErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {"line\n{{.A", "template: t:2: unclosed action"},
        {"{{ A }}", "template: t:1: unexpected \"A\" in action"},
        {"{{ .A | printf }}", "template: t:1: unexpected \".A | printf\" in action"},
        {"{{}}", "template: t:1: unexpected \"\" in action"},
        {"{{ . }}", "template: t:1: unexpected \".\" in action"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = Template::Parse("t", text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message);
    }
}

TEST(Template, MissingValueIsAnExecutionError) {
    auto parsed = Template::Parse("t", "a\nb {{ .gone }}");
    ASSERT_TRUE(parsed);
    auto text = parsed->Execute({});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "template: t:2: map has no entry for key \"gone\"");
    EXPECT_EQ(Template::ParseFS(EmbedFS(Files{}), "x").error().message(), "template: pattern matches no files: `x`");
}

TEST(BusType, ByVersion) {
    const std::pair<std::string, std::string> cases[] = {
        {"15.0", "longpolling"},
        {"15.4", "longpolling"},
        {"16.0", "websocket"},
        {"17.3", "websocket"},
        {"18.4", "websocket"},
        {"19.0", "websocket"},
        {"19.1", ""},
        {"14.0", ""},
        {"", ""},
    };
    for (const auto& [version, bus] : cases) EXPECT_EQ(BusType(version), bus) << version;
}

class Writers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zun-templates-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    EmbedFS templates;
};

TEST_F(Writers, CaddyfileSiteAndBusPathPerVersion) {
    const std::pair<std::string, std::string> cases[] = {
        {"15.2", "\thandle /longpolling* {\n"},
        {"16.0", "\thandle /websocket* {\n"},
        {"18.3", "\thandle /websocket* {\n"},
        {"20.0", "\thandle /* {\n"},
    };
    for (const auto& [version, handle] : cases) {
        testing::internal::CaptureStderr();
        auto status = WriteCaddyConfig(templates, dir / "Caddyfile", "shop.local", version);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the command shows the progress
        ASSERT_TRUE(status) << status.error().message();
        const std::string text = read(dir / "Caddyfile");
        EXPECT_TRUE(text.starts_with("shop.local {\n\ttls internal\n")) << text;
        EXPECT_NE(text.find(handle + "\t\treverse_proxy 127.0.0.1:8072 {\n"), std::string::npos) << version;
        EXPECT_NE(text.find("\thandle {\n\t\treverse_proxy 127.0.0.1:8069 {\n"), std::string::npos);
        EXPECT_EQ(text.find("{{"), std::string::npos);
        EXPECT_NE(text.find("header_up X-Real-IP {remote_host}"), std::string::npos);
    }
}

TEST_F(Writers, RewritingReplacesAHandEditedFileCompletely) {
    const fs::path file = dir / "Caddyfile";
    std::ofstream(file) << std::string(10000, '#') << "\nhand edited\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(WriteCaddyConfig(templates, file, "shop.local", "17.0"));
    testing::internal::GetCapturedStderr();
    auto expected =
        Template::ParseFS(templates, "Caddyfile")->Execute({{"FQDN", "shop.local"}, {"BusType", "websocket"}});
    EXPECT_EQ(read(file), *expected);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Writers, AlloyAndRuffFilesAreTheTemplatesByteForByte) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(WriteConfigAlloy(templates, dir / "a.alloy"));
    ASSERT_TRUE(WriteConfigAlloy(templates, dir / "b.alloy"));
    ASSERT_TRUE(WriteRuffToml(templates, dir / ".ruff.toml"));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");  // the command shows the progress
    EXPECT_EQ(read(dir / "a.alloy"), std::string(*templates.Lookup("config.alloy")));
    EXPECT_EQ(read(dir / "a.alloy"), read(dir / "b.alloy"));
    EXPECT_EQ(read(dir / ".ruff.toml"), std::string(*templates.Lookup("ruff.toml")));
    EXPECT_NE(read(dir / "a.alloy").find(":3100/loki/api/v1/push\""), std::string::npos);
    EXPECT_TRUE(read(dir / ".ruff.toml").starts_with("target-version = \"py310\"\nfix = true\n"));
    struct stat st;
    ASSERT_EQ(::stat((dir / ".ruff.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~host::CurrentUmask());
}

TEST_F(Writers, ErrorTexts) {
    EmbedFS broken(Files{{"Caddyfile", "{{.FQDN"}, {"config.alloy", "{{ x }}"}, {"ruff.toml", "{{.missing}}"}});
    testing::internal::CaptureStderr();
    std::ofstream(dir / "Caddyfile") << "kept\n";
    auto caddy = WriteCaddyConfig(broken, dir / "Caddyfile", "shop.local", "17.0");
    auto alloy = WriteConfigAlloy(broken, dir / "config.alloy");
    auto ruff = WriteRuffToml(broken, dir / ".ruff.toml");
    auto create = WriteCaddyConfig(templates, dir / "missing" / "Caddyfile", "shop.local", "17.0");
    auto create_alloy = WriteConfigAlloy(templates, dir / "missing" / "config.alloy");
    auto create_ruff = WriteRuffToml(templates, dir / "missing" / ".ruff.toml");
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(caddy.error().message(), "error parsing Caddyfile template template: Caddyfile:1: unclosed action");
    EXPECT_EQ(read(dir / "Caddyfile"), "kept\n") << "a failed render leaves the old file";
    EXPECT_EQ(alloy.error().message(),
              "error parsing config.alloy template template: config.alloy:1: unexpected \"x\" in action");
    EXPECT_EQ(ruff.error().message(),
              "error executing .ruff.toml template template: ruff.toml:1: map has no entry for key \"missing\"");
    EXPECT_FALSE(fs::exists(dir / ".ruff.toml"));
    EXPECT_TRUE(create.error().message().starts_with("create Caddyfile failed ")) << create.error().message();
    EXPECT_TRUE(create_alloy.error().message().starts_with("create config.alloy failed "));
    EXPECT_TRUE(create_ruff.error().message().starts_with("create .ruff.toml failed "));
}

TEST_F(Writers, SiteNameCannotAddConfiguration) {
    testing::internal::CaptureStderr();
    auto status = WriteCaddyConfig(templates, dir / "Caddyfile", "shop.local {\n\trespond 200\n}\nx", "17.0");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("error excuting Caddyfile template invalid site name "))
        << status.error().message();
    EXPECT_FALSE(fs::exists(dir / "Caddyfile"));
}

}  // namespace
}  // namespace zun::config
