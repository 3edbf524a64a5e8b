#include "odoo/editor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::odoo {
namespace {

const std::vector<std::string> kPaths = ExtraPaths("/srv/repo", "17.0");

TEST(ExtraPaths, FourCheckoutsThenAddons) {
    EXPECT_EQ(kPaths, (std::vector<std::string>{"/srv/repo/17.0/odoo", "/srv/repo/17.0/enterprise",
                                                "/srv/repo/17.0/design-themes", "/srv/repo/17.0/industry", "addons"}));
    EXPECT_EQ(ExtraPaths("/srv/repo/", "18.2")[0], "/srv/repo/18.2/odoo");
}

TEST(EditorDocuments, LaunchJSON) {
    EXPECT_EQ(VSCodeLaunchJSON(), R"({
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
    }
  ],
  "version": "0.2.0"
})");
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
