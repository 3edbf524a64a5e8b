#pragma once

// The embedded template set (Caddyfile, config.alloy, odoo.conf, ruff.toml),
// a small text-template engine and the writers of the generated files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace zun::config {

// A read-only set of named template texts. The default-constructed set holds
// the files compiled into the program.
class EmbedFS {
public:
    EmbedFS();
    explicit EmbedFS(std::map<std::string, std::string, std::less<>> files);

    // The text of `name`, or nullopt.
    std::optional<std::string_view> Lookup(std::string_view name) const;
    // The file names, sorted.
    std::vector<std::string> Names() const;

private:
    std::map<std::string, std::string, std::less<>> files_;
};

using TemplateData = std::map<std::string, std::string, std::less<>>;

// A parsed text template. `{{.Name}}` or `{{ .Name }}` is replaced by the
// named value; everything else, single braces included, is copied unchanged.
class Template {
public:
    // Errors: "template: <name>:<line>: unclosed action",
    // "template: <name>:<line>: unexpected \"<text>\" in action".
    static Result<Template> Parse(std::string_view name, std::string_view text);
    // Looks `name` up in `fs` and parses it. Error:
    // "template: pattern matches no files: <name>".
    static Result<Template> ParseFS(const EmbedFS& fs, std::string_view name);

    // Error: "template: <name>:<line>: map has no entry for key \"<key>\"".
    Result<std::string> Execute(const TemplateData& data) const;

private:
    struct Field {
        std::string key;
        int line;
    };
    std::string name_;
    std::vector<std::variant<std::string, Field>> parts_;
};

// The proxy path of Odoo's bus for `version`: "longpolling" for 15.x,
// "websocket" for 16.0 to 19.0, "" otherwise.
std::string BusType(std::string_view version);

// Writers of the generated project files; the caller shows their progress
// ("creating project Caddyfile"). Each renders the template and replaces the target file atomically
// (new files 0666 before the umask). With `project` set, the file must lie
// in that directory and is never written through a symbolic link to a
// directory (see host::WriteOptions).
// Errors: "create Caddyfile failed <cause>", "error parsing Caddyfile template <cause>",
// "error excuting Caddyfile template <cause>".
Status WriteCaddyConfig(const EmbedFS& embedFS, const std::filesystem::path& caddyfilePath, std::string_view fqdn,
                        std::string_view version, const std::filesystem::path& project = {});
// Errors: "create config.alloy failed <cause>", "error parsing config.alloy template <cause>",
// "error executing config.alloy template <cause>".
Status WriteConfigAlloy(const EmbedFS& embedFS, const std::filesystem::path& filepath,
                        const std::filesystem::path& project = {});
// Errors: "create .ruff.toml failed <cause>", "error parsing .ruff.toml template <cause>",
// "error executing .ruff.toml template <cause>".
Status WriteRuffToml(const EmbedFS& embedFS, const std::filesystem::path& ruffTomlPath,
                     const std::filesystem::path& project = {});

// Refuses a proxy site name with anything beyond host-name characters:
// "invalid site name <quoted name>".
Status CheckSiteName(std::string_view fqdn);

}  // namespace zun::config
