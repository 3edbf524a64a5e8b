#include "odoo/addons.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include "host/files.hpp"

namespace zun::odoo {
namespace {

namespace fs = std::filesystem;

// A reader of the Python literal subset manifests are written in.
class LiteralReader {
public:
    explicit LiteralReader(std::string_view text) : text_(text) {}

    Result<nlohmann::json> document() {
        auto value = this->value();
        if (!value) return value;
        skipBlank();
        if (at_ < text_.size()) return failHere("unexpected text after the value");
        return value;
    }

private:
    Result<nlohmann::json> value() {
        skipBlank();
        if (at_ >= text_.size()) return failHere("unexpected end");
        const char c = text_[at_];
        if (c == '{') return container('}', true);
        if (c == '[') return container(']', false);
        if (c == '(') return container(')', false);
        if (c == '\'' || c == '"' || startsString()) return strings();
        if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return number();
        return word();
    }

    Result<nlohmann::json> container(char close, bool mapping) {
        ++at_;
        nlohmann::json result = mapping ? nlohmann::json::object() : nlohmann::json::array();
        for (;;) {
            skipBlank();
            if (at_ < text_.size() && text_[at_] == close) {
                ++at_;
                return result;
            }
            auto item = value();
            if (!item) return item;
            if (mapping) {
                skipBlank();
                if (at_ >= text_.size() || text_[at_] != ':') return failHere("expected ':'");
                ++at_;
                auto second = value();
                if (!second) return second;
                result[item->is_string() ? item->get<std::string>() : item->dump()] = std::move(*second);
            } else {
                result.push_back(std::move(*item));
            }
            skipBlank();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == close) continue;
            return failHere(fmt::format("expected ',' or '{}'", close));
        }
    }

    // String prefixes Python allows before a quote: r, u, b and their pairs.
    bool startsString() const {
        std::size_t i = at_;
        while (i < text_.size() && i - at_ < 2 && std::string_view("rRuUbB").find(text_[i]) != std::string_view::npos)
            ++i;
        return i > at_ && i < text_.size() && (text_[i] == '\'' || text_[i] == '"');
    }

    // One string, or several written side by side, which Python joins.
    Result<nlohmann::json> strings() {
        std::string joined;
        do {
            auto part = string();
            if (!part) return fail(part.error());
            joined += *part;
            skipBlank();
        } while (at_ < text_.size() && (text_[at_] == '\'' || text_[at_] == '"' || startsString()));
        return nlohmann::json(joined);
    }

    Result<std::string> string() {
        bool raw = false;
        while (text_[at_] != '\'' && text_[at_] != '"') raw = raw || text_[at_++] == 'r' || text_[at_ - 1] == 'R';
        const char quote = text_[at_];
        const bool triple = text_.substr(at_, 3) == std::string(3, quote);
        at_ += triple ? 3 : 1;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == quote && (!triple || text_.substr(at_, 3) == std::string(3, quote))) {
                at_ += triple ? 3 : 1;
                return out;
            }
            if (c == '\n' && !triple) break;
            if (c == '\\' && at_ + 1 < text_.size()) {
                const char next = text_[at_ + 1];
                at_ += 2;
                if (raw) {
                    out += '\\';
                    out += next;
                    continue;
                }
                switch (next) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case '\n': break;
                    default: out += next;
                }
                continue;
            }
            out += c;
            ++at_;
        }
        return fail(lineError("unterminated string"));
    }

    Result<nlohmann::json> number() {
        const std::size_t start = at_;
        while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                                      std::string_view("+-._").find(text_[at_]) != std::string_view::npos)) {
            ++at_;
        }
        std::string literal(text_.substr(start, at_ - start));
        std::erase(literal, '_');
        try {
            std::size_t used = 0;
            if (literal.find_first_of(".eE") == std::string::npos) {
                long long whole = std::stoll(literal, &used, 0);
                if (used == literal.size()) return nlohmann::json(whole);
            } else {
                double real = std::stod(literal, &used);
                if (used == literal.size()) return nlohmann::json(real);
            }
        } catch (const std::exception&) {
        }
        at_ = start;
        return failHere("invalid number");
    }

    Result<nlohmann::json> word() {
        const std::size_t start = at_;
        while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
        const std::string_view name = text_.substr(start, at_ - start);
        if (name == "True") return nlohmann::json(true);
        if (name == "False") return nlohmann::json(false);
        if (name == "None") return nlohmann::json(nullptr);
        at_ = start;
        return failHere("not a literal");
    }

    void skipBlank() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else if (std::isspace(static_cast<unsigned char>(c)) || c == '\\') {
                ++at_;
            } else {
                return;
            }
        }
    }

    Error lineError(std::string_view what) const {
        const auto line = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at_), '\n') + 1;
        return errorf("line {}: {}", line, what);
    }
    Result<nlohmann::json> failHere(std::string_view what) const { return fail(lineError(what)); }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::vector<std::string> stringsOf(const nlohmann::json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

Result<nlohmann::json> ParsePythonLiteral(std::string_view text) { return LiteralReader(text).document(); }

bool IsAddon(const fs::path& dir) {
    std::error_code error;
    return fs::is_regular_file(dir / "__manifest__.py", error);
}

Result<Manifest> ReadManifest(const fs::path& dir) {
    const fs::path file = dir / "__manifest__.py";
    auto text = host::ReadRegularFile(file);
    if (!text) return fail(wrap(text.error(), "read {}: {}", file.string(), text.error()));
    auto literal = ParsePythonLiteral(*text);
    if (!literal) return fail(wrap(literal.error(), "{}: {}", file.string(), literal.error()));
    if (!literal->is_object()) return fail(errorf("{}: not a dictionary", file.string()));
    Manifest manifest;
    manifest.depends = stringsOf(literal->value("depends", nlohmann::json::array()));
    manifest.hasDemo = !stringsOf(literal->value("demo", nlohmann::json::array())).empty();
    return manifest;
}

std::map<std::string, fs::path> FindAddons(const std::vector<fs::path>& folders) {
    std::map<std::string, fs::path> found;
    for (const auto& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!found.contains(name) && IsAddon(it->path())) found.emplace(name, it->path());
        }
    }
    return found;
}

Dependencies DependenciesOf(const std::vector<std::string>& modules, const std::map<std::string, fs::path>& addons) {
    const std::set<std::string> asked(modules.begin(), modules.end());
    std::set<std::string> needed{"base"};
    std::set<std::string> unknown;
    std::set<std::string> visited;
    std::vector<std::string> pending(modules.begin(), modules.end());
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!visited.insert(name).second) continue;
        auto where = addons.find(name);
        if (where == addons.end()) {
            if (name != "base") unknown.insert(name);
            continue;
        }
        auto manifest = ReadManifest(where->second);
        if (!manifest) {
            unknown.insert(name);
            continue;
        }
        for (const auto& dependency : manifest->depends) {
            if (!asked.contains(dependency)) needed.insert(dependency);
            pending.push_back(dependency);
        }
    }
    for (const auto& name : asked) unknown.erase(name);
    return {std::vector<std::string>(needed.begin(), needed.end()),
            std::vector<std::string>(unknown.begin(), unknown.end())};
}

}  // namespace zun::odoo
