#include "config/templates.hpp"

#include <algorithm>
#include <cctype>

#include "host/files.hpp"
#include "host/text.hpp"

namespace zun::config {
namespace detail {
std::map<std::string, std::string, std::less<>> embeddedTemplates();
}  // namespace detail

namespace {

int lineAt(std::string_view text, std::size_t pos) {
    int line = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') ++line;
    }
    return line;
}

bool isIdentifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return !std::isdigit(static_cast<unsigned char>(text.front()));
}

std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Renders `name` from `fs` and replaces `path` with the result. The whole
// text is produced before the file is touched, so a template failure leaves
// the existing file as it was.
struct WriterTexts {
    std::string_view template_name;
    std::string_view create_error;
    std::string_view parse_error;
    std::string_view execute_error;
};

Status renderToFile(const EmbedFS& fs, const std::filesystem::path& path, const TemplateData& data,
                    const WriterTexts& texts, const std::filesystem::path& project) {
    auto parsed = Template::ParseFS(fs, texts.template_name);
    if (!parsed) {
        return fail(wrap(parsed.error(), "{} {}", texts.parse_error, parsed.error()));
    }
    auto rendered = parsed->Execute(data);
    if (!rendered) {
        return fail(wrap(rendered.error(), "{} {}", texts.execute_error, rendered.error()));
    }
    if (auto written = host::WriteFileAtomic(path, *rendered, 0666, {.beneath = project}); !written) {
        return fail(wrap(written.error(), "{} {}", texts.create_error, written.error()));
    }
    return {};
}

}  // namespace

EmbedFS::EmbedFS() : files_(detail::embeddedTemplates()) {}

EmbedFS::EmbedFS(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}

std::optional<std::string_view> EmbedFS::Lookup(std::string_view name) const {
    auto found = files_.find(name);
    if (found == files_.end()) return std::nullopt;
    return std::string_view(found->second);
}

std::vector<std::string> EmbedFS::Names() const {
    std::vector<std::string> names;
    for (const auto& [name, text] : files_) names.push_back(name);
    return names;
}

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
    Template parsed;
    parsed.name_ = std::string(name);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto open = text.find("{{", pos);
        if (open == std::string_view::npos) {
            parsed.parts_.emplace_back(std::string(text.substr(pos)));
            break;
        }
        if (open > pos) parsed.parts_.emplace_back(std::string(text.substr(pos, open - pos)));
        const auto close = text.find("}}", open + 2);
        const int line = lineAt(text, open);
        if (close == std::string_view::npos) {
            return fail(errorf("template: {}:{}: unclosed action", name, line));
        }
        const std::string_view action = trimSpaces(text.substr(open + 2, close - open - 2));
        if (action.size() < 2 || action.front() != '.' || !isIdentifier(action.substr(1))) {
            return fail(errorf("template: {}:{}: unexpected {} in action", name, line, host::Quote(action)));
        }
        parsed.parts_.emplace_back(Field{std::string(action.substr(1)), line});
        pos = close + 2;
    }
    return parsed;
}

Result<Template> Template::ParseFS(const EmbedFS& fs, std::string_view name) {
    auto text = fs.Lookup(name);
    if (!text) return fail(errorf("template: pattern matches no files: `{}`", name));
    return Parse(name, *text);
}

Result<std::string> Template::Execute(const TemplateData& data) const {
    std::string out;
    for (const auto& part : parts_) {
        if (const auto* literal = std::get_if<std::string>(&part)) {
            out += *literal;
            continue;
        }
        const auto& field = std::get<Field>(part);
        auto found = data.find(field.key);
        if (found == data.end()) {
            return fail(
                errorf("template: {}:{}: map has no entry for key {}", name_, field.line, host::Quote(field.key)));
        }
        out += found->second;
    }
    return out;
}

std::string BusType(std::string_view version) {
    static constexpr std::string_view longpolling[] = {"15.0", "15.1", "15.2", "15.3", "15.4"};
    static constexpr std::string_view websocket[] = {"16.0", "16.1", "16.2", "16.3", "16.4", "17.0", "17.1", "17.2",
                                                     "17.3", "17.4", "18.0", "18.1", "18.2", "18.3", "18.4", "19.0"};
    for (auto code : longpolling) {
        if (code == version) return "longpolling";
    }
    for (auto code : websocket) {
        if (code == version) return "websocket";
    }
    return "";
}

Status CheckSiteName(std::string_view fqdn) {
    // The name becomes the site address; anything beyond host-name characters
    // (blanks, braces, line breaks) would change what the file configures.
    const bool valid_name = !fqdn.empty() && std::all_of(fqdn.begin(), fqdn.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
    if (!valid_name) return fail(errorf("invalid site name {}", host::Quote(fqdn)));
    return {};
}

Status WriteCaddyConfig(const EmbedFS& embedFS, const std::filesystem::path& caddyfilePath, std::string_view fqdn,
                        std::string_view version, const std::filesystem::path& project) {
    if (auto valid = CheckSiteName(fqdn); !valid)
        return fail(wrap(valid.error(), "error excuting Caddyfile template {}", valid.error()));
    const TemplateData data = {{"FQDN", std::string(fqdn)}, {"BusType", BusType(version)}};
    return renderToFile(embedFS, caddyfilePath, data,
                        {"Caddyfile", "create Caddyfile failed", "error parsing Caddyfile template",
                         "error excuting Caddyfile template"},
                        project);
}

Status WriteConfigAlloy(const EmbedFS& embedFS, const std::filesystem::path& filepath,
                        const std::filesystem::path& project) {
    return renderToFile(embedFS, filepath, {},
                        {"config.alloy", "create config.alloy failed", "error parsing config.alloy template",
                         "error executing config.alloy template"},
                        project);
}

Status WriteRuffToml(const EmbedFS& embedFS, const std::filesystem::path& ruffTomlPath,
                     const std::filesystem::path& project) {
    return renderToFile(embedFS, ruffTomlPath, {},
                        {"ruff.toml", "create .ruff.toml failed", "error parsing .ruff.toml template",
                         "error executing .ruff.toml template"},
                        project);
}

}  // namespace zun::config
