#include "config/yaml_codec.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

namespace zun::config::yamlcodec {
namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool allOf(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// True when a plain scalar with this text would read as null, a boolean or a
// number under YAML 1.1 or 1.2 rules.
bool looksLikeNonString(std::string_view text) {
    static constexpr std::array<std::string_view, 16> words = {
        "~", "null", "true", "false", "yes", "no", "on", "off", "y", "n", ".nan", ".inf", "-.inf", "+.inf", "<<", "="};
    const std::string folded = lower(text);
    if (std::find(words.begin(), words.end(), folded) != words.end()) return true;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    if (body.empty()) return false;
    if (!std::isdigit(static_cast<unsigned char>(body.front())) && body.front() != '.') return false;
    // Digits with at most the characters of decimal, hex, octal, binary,
    // float and sexagesimal forms.
    return allOf(body, "0123456789abcdefABCDEFxXoO._:+-eE");
}

// Parses a plain scalar as a YAML integer: decimal, 0x hex, 0o octal, 0b binary.
bool parseInt(std::string_view text, std::int64_t& out) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
        base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return false;
        out = magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude > max) return false;
        out = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

std::string describe(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: return "!!map";
        case YAML::NodeType::Sequence: return "!!seq";
        default: return "`" + node.Scalar() + "`";
    }
}

std::string kind(const YAML::Node& node) {
    if (node.IsMap()) return "!!map";
    if (node.IsSequence()) return "!!seq";
    if (node.Tag() != "?") return "!!str";
    const std::string folded = lower(node.Scalar());
    if (folded == "true" || folded == "false") return "!!bool";
    std::int64_t ignored = 0;
    if (parseInt(node.Scalar(), ignored)) return "!!int";
    if (looksLikeNonString(node.Scalar())) return "!!float";
    return "!!str";
}

Error mismatch(const YAML::Node& node, std::string_view type_name) {
    const std::string what = node.IsScalar() ? kind(node) + " " + describe(node) : describe(node);
    return errorf("yaml: line {}: cannot unmarshal {} into {}", node.Mark().line + 1, what, type_name);
}

}  // namespace

namespace {

// A plain scalar loses blanks at its ends and cannot hold control
// characters (a trailing carriage return would vanish on the next read).
bool needsQuotes(std::string_view value) {
    if (value.empty() || looksLikeNonString(value)) return true;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(value.front()) || blank(value.back())) return true;
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

void emitString(YAML::Emitter& out, const std::string& value) {
    if (needsQuotes(value)) {
        out << YAML::DoubleQuoted << value;
    } else {
        out << value;
    }
}

Status decodeString(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) {
        out.clear();
        return {};
    }
    if (!node.IsScalar()) return fail(mismatch(node, "string"));
    out = node.Scalar();
    return {};
}

Status decodeInt(const YAML::Node& node, std::int64_t& out) {
    if (node.IsNull()) {
        out = 0;
        return {};
    }
    // A quoted scalar is text, even when it holds digits.
    if (!node.IsScalar() || node.Tag() == "!" || !parseInt(node.Scalar(), out)) {
        return fail(mismatch(node, "int64"));
    }
    return {};
}

Status checkMapping(const YAML::Node& node, std::string_view type_name) {
    if (node.IsMap()) return {};
    return fail(mismatch(node, type_name));
}

}  // namespace zun::config::yamlcodec

#include <algorithm>

#include "config/zunconf.hpp"
#include "host/files.hpp"

namespace zun::config::yamlcodec {

Status readDocument(const std::filesystem::path& path, YAML::Node& root) {
    const std::string name = path.string();
    auto content = host::ReadRegularFile(path);
    if (!content) {
        const Error& cause = content.error();
        if (cause.is(host::ErrNoSuchFile))
            return fail(wrap(ErrNotFound, "{}: read file {}: {}", ErrNotFound, name, cause));
        return fail(wrap(cause, "read file {}: {}", name, cause));
    }
    return parseDocument(path, *content, root);
}

Status parseDocument(const std::filesystem::path& path, std::string_view text, YAML::Node& root) {
    // YAML text never holds a NUL; the parser would silently end the value
    // (or the document) there.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n') + 1;
        return fail(unmarshalError(path, errorf("yaml: line {}: NUL character in document", line)));
    }
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return fail(unmarshalError(path, Error(e.what())));
    }
    return {};
}

Error unmarshalError(const std::filesystem::path& path, const Error& cause) {
    return wrap(ErrParse, "{}: unmarshal {}: {}", ErrParse, path.string(), cause);
}

Status writeDocument(const std::filesystem::path& path, const Result<std::string>& text, mode_t perm) {
    const std::string name = path.string();
    if (!text) return fail(wrap(ErrParse, "{}: marshal {}: {}", ErrParse, name, text.error()));
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (auto made = MakeMissingDirs(dir, 0755); !made) {
        return fail(wrap(ErrWrite, "{}: ensure dir {}: {}", ErrWrite, dir.string(), made.error()));
    }
    if (auto written = host::WriteFileAtomic(path, *text, perm); !written) {
        return fail(wrap(ErrWrite, "{}: write file {}: {}", ErrWrite, name, written.error()));
    }
    return {};
}

}  // namespace zun::config::yamlcodec
