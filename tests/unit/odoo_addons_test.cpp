#include "odoo/addons.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;

TEST(PythonLiteral, ReadsWhatManifestsAreWrittenIn) {
    auto value = ParsePythonLiteral(R"(# -*- coding: utf-8 -*-
{
    'name': "Sale " 'Extension',   # joined like Python does
    'version': '17.0.1.0',
    "depends": ['sale', "stock",],
    'data': ('views/a.xml',),
    'description': """
Two "lines" \
here""",
    'sequence': -10, 'ratio': 1.5,
    'installable': True, 'auto_install': False, 'license': None,
    'pattern': r'\d+',
})");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ((*value)["name"], "Sale Extension");
    EXPECT_EQ((*value)["depends"], nlohmann::json({"sale", "stock"}));
    EXPECT_EQ((*value)["data"], nlohmann::json({"views/a.xml"}));
    EXPECT_EQ((*value)["description"], "\nTwo \"lines\" here");
    EXPECT_EQ((*value)["sequence"], -10);
    EXPECT_EQ((*value)["ratio"], 1.5);
    EXPECT_EQ((*value)["installable"], true);
    EXPECT_EQ((*value)["auto_install"], false);
    EXPECT_TRUE((*value)["license"].is_null());
    EXPECT_EQ((*value)["pattern"], "\\d+");
}

TEST(PythonLiteral, NamesTheLineOfWhatItCannotRead) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"{'a': 1,\n 'b': open('x')}", "line 2: not a literal"},
        {"{'a' 1}", "line 1: expected ':'"},
        {"['a',\n 'b',", "line 2: unexpected end"},
        {"['a'\n 'b' 'c' 'd'}", "line 2: expected ',' or ']'"},
        {"{'a': 'open", "line 1: unterminated string"},
        {"{} {}", "line 1: unexpected text after the value"},
    };
    for (const auto& c : cases) {
        auto value = ParsePythonLiteral(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error().message(), c.error) << c.text;
    }
}

class AddonsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = zun::test::makeTempDir("odoo_addons_test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    void addon(const std::string& folder, const std::string& name, const std::string& manifest) {
        fs::create_directories(dir_ / folder / name);
        std::ofstream(dir_ / folder / name / "__manifest__.py") << manifest;
    }

    fs::path dir_;
};

TEST_F(AddonsTest, FirstFolderOnThePathWinsAndDependenciesAreFollowed) {
    addon("core", "base", "{'depends': []}");
    addon("core", "mail", "{'depends': ['base'], 'demo': ['demo/mail.xml']}");
    addon("core", "sale", "{'depends': ['mail', 'product']}");
    addon("core", "shop", "{'depends': ['sale']}");
    addon("project", "shop", "{'depends': ['sale', 'website']}");  // overrides core's
    addon("project", "shop_extra", "{'depends': ['shop']}");
    fs::create_directories(dir_ / "project" / "not_an_addon");

    auto addons = FindAddons({dir_ / "project", dir_ / "core", dir_ / "missing"});
    ASSERT_EQ(addons.size(), 5u);
    EXPECT_EQ(addons["shop"], dir_ / "project" / "shop");
    EXPECT_FALSE(addons.contains("not_an_addon"));

    auto needed = DependenciesOf({"shop_extra", "shop"}, addons);
    EXPECT_EQ(needed.modules, (std::vector<std::string>{"base", "mail", "product", "sale", "website"}));
    EXPECT_EQ(needed.unknown, (std::vector<std::string>{"product", "website"}));

    auto manifest = ReadManifest(addons["mail"]);
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->hasDemo);
    EXPECT_EQ(manifest->depends, std::vector<std::string>{"base"});
}

TEST_F(AddonsTest, ACycleEndsAndAManifestThatCannotBeReadIsUnknown) {
    addon("a", "left", "{'depends': ['right']}");
    addon("a", "right", "{'depends': ['left']}");
    addon("a", "broken", "{'depends': [");
    auto addons = FindAddons({dir_ / "a"});
    auto needed = DependenciesOf({"left", "broken"}, addons);
    EXPECT_EQ(needed.modules, (std::vector<std::string>{"base", "right"}));
    EXPECT_TRUE(needed.unknown.empty());  // the asked modules are Odoo's to report
    auto bad = ReadManifest(addons["broken"]);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("__manifest__.py: line 1: unexpected end"), std::string::npos);
}

}  // namespace
}  // namespace zun::odoo
