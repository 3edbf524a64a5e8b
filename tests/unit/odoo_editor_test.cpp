#include "odoo/editor.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zun::odoo {
namespace {

const std::vector<std::string> kPaths = ExtraPaths("/srv/repo", "17.0");

TEST(ExtraPaths, FourCheckoutsThenAddons) {
    EXPECT_EQ(kPaths, (std::vector<std::string>{"/srv/repo/17.0/odoo", "/srv/repo/17.0/enterprise",
                                                "/srv/repo/17.0/design-themes", "/srv/repo/17.0/industry", "addons"}));
    EXPECT_EQ(ExtraPaths("/srv/repo/", "18.2")[0], "/srv/repo/18.2/odoo");
}

const DebugAttach kAttach{
    .host = "shop.local",
    .port = 5678,
    .mappings = {{"/p/shop/addons", "/opt/odoo/addons"}, {"/srv/repo/17.0/odoo", "/opt/odoo/odoo"}},
};

TEST(EditorDocuments, LaunchJSON) {
    EXPECT_EQ(VSCodeLaunchJSON(kAttach), R"json({
  "configurations": [
    {
      "args": [
        "-c",
        "${workspaceRoot}/conf/odoo.conf",
        "-p",
        "$ODOO_PORT"
      ],
      "console": "integratedTerminal",
      "cwd": "${workspaceRoot}",
      "env": {},
      "envFile": "${workspaceFolder}/.env",
      "name": "Launch",
      "program": "${workspaceRoot}/odoo/odoo-bin",
      "python": "${command:python.interpreterPath}",
      "request": "launch",
      "stopOnEntry": false,
      "type": "python"
    },
    {
      "connect": {
        "host": "shop.local",
        "port": 5678
      },
      "justMyCode": false,
      "name": "Attach to Odoo (zun debug on)",
      "pathMappings": [
        {
          "localRoot": "/p/shop/addons",
          "remoteRoot": "/opt/odoo/addons"
        },
        {
          "localRoot": "/srv/repo/17.0/odoo",
          "remoteRoot": "/opt/odoo/odoo"
        }
      ],
      "request": "attach",
      "type": "debugpy"
    }
  ],
  "version": "0.2.0"
})json");
}

TEST(EditorDocuments, ZedDebugJSON) {
    EXPECT_EQ(ZedDebugJSON(kAttach), R"json([
  {
    "adapter": "Debugpy",
    "connect": {
      "host": "shop.local",
      "port": 5678
    },
    "justMyCode": false,
    "label": "Attach to Odoo (zun debug on)",
    "pathMappings": [
      {
        "localRoot": "/p/shop/addons",
        "remoteRoot": "/opt/odoo/addons"
      },
      {
        "localRoot": "/srv/repo/17.0/odoo",
        "remoteRoot": "/opt/odoo/odoo"
      }
    ],
    "request": "attach"
  }
])json");
}

// The mappings follow the mounts: the add-ons, then each checkout of the
// version that exists, at its repository's place under /opt/odoo.
TEST(AttachTarget, MapsTheAddonsAndTheCheckoutsThatExist) {
    const std::filesystem::path tmp = test::makeTempDir("zun-editor");
    ASSERT_FALSE(tmp.empty());
    const std::filesystem::path repo = tmp / "repo";
    for (const char* name : {"odoo", "design-themes"}) std::filesystem::create_directories(repo / "17.0" / name);
    const DebugAttach attach = AttachTarget(tmp / "shop", repo, "17.0", "shop.local");
    EXPECT_EQ(attach.host, "shop.local");
    EXPECT_EQ(attach.port, 5678);
    std::vector<std::pair<std::string, std::string>> mappings;
    for (const auto& m : attach.mappings) mappings.emplace_back(m.local, m.remote);
    EXPECT_EQ(mappings, (std::vector<std::pair<std::string, std::string>>{
                            {(tmp / "shop/addons").string(), "/opt/odoo/addons"},
                            {(repo / "17.0/design-themes").string(), "/opt/odoo/design-themes"},
                            {(repo / "17.0/odoo").string(), "/opt/odoo/odoo"},
                        }));
    std::filesystem::remove_all(tmp);
}

TEST(EditorDocuments, VSCodeSettingsJSON) {
    EXPECT_EQ(VSCodeSettingsJSON(kPaths), R"({
  "python.analysis.extraPaths": [
    "/srv/repo/17.0/odoo",
    "/srv/repo/17.0/enterprise",
    "/srv/repo/17.0/design-themes",
    "/srv/repo/17.0/industry",
    "addons"
  ],
  "python.terminal.executeInFileDir": true
})");
}

TEST(EditorDocuments, ZedSettingsJSON) {
    EXPECT_EQ(ZedSettingsJSON(kPaths), R"({
  "lsp": {
    "basedpyright": {
      "settings": {
        "basedpyright.analysis": {
          "extraPaths": [
            "/srv/repo/17.0/odoo",
            "/srv/repo/17.0/enterprise",
            "/srv/repo/17.0/design-themes",
            "/srv/repo/17.0/industry",
            "addons"
          ]
        }
      }
    }
  }
})");
}

TEST(EditorDocuments, EscapesLikeTheEditorsTools) {
    // A repository directory with characters that HTML-safe JSON escapes.
    const std::vector<std::string> paths = {"/w/a<b>&c\"d\\e\u2028", "tab\there"};
    EXPECT_EQ(VSCodeSettingsJSON(paths), R"({
  "python.analysis.extraPaths": [
    "/w/a\u003cb\u003e\u0026c\"d\\e\u2028",
    "tab\there"
  ],
  "python.terminal.executeInFileDir": true
})");
}

}  // namespace
}  // namespace zun::odoo
