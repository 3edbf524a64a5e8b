#include <charconv>
#include <cmath>

#include "searchdomain/domain.hpp"
#include "searchdomain/lexer.hpp"

namespace zun::searchdomain {

bool operator==(const Value& a, const Value& b) { return a.data == b.data; }

std::vector<std::string> Fields(std::string_view field) {
    std::vector<std::string> fields;
    if (field.empty()) return fields;
    for (;;) {
        const auto comma = field.find(',');
        fields.emplace_back(field.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        field.remove_prefix(comma + 1);
    }
}

List domainListOf(List args) {
    if (args.empty()) return List{};
    if (args.front().is_list()) return std::move(args.front().as_list());
    return args;
}

namespace {

// Shortest decimal text that reads back as the same double: plain notation,
// scientific only for very small or very large magnitudes (as JavaScript and
// Go print numbers), with exponents written without leading zeros.
Status appendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) return fail(errorf("json: unsupported value: {}", d));
    const double magnitude = std::fabs(d);
    const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d,
                                   scientific ? std::chars_format::scientific : std::chars_format::fixed);
    if (ec != std::errc()) return fail(errorf("json: cannot format number {}", d));
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = text.find('e');
    if (e != std::string_view::npos && text.size() - e == 4 && text[e + 2] == '0') {
        out.append(text.substr(0, e + 2));
        out.push_back(text[e + 3]);
        return {};
    }
    out.append(text);
    return {};
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char32_t c : decodeUTF8(text)) {
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u";
                    out.push_back(hex[(c >> 12) & 0xF]);
                    out.push_back(hex[(c >> 8) & 0xF]);
                    out.push_back(hex[(c >> 4) & 0xF]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    appendUTF8(out, c);
                }
        }
    }
    out.push_back('"');
}

Status AppendJSON(std::string& out, const Value& value) {
    return std::visit(
        [&out](const auto& v) -> Status {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return appendDouble(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                AppendJSONString(out, v);
            } else {
                out.push_back('[');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i > 0) out.push_back(',');
                    if (auto s = AppendJSON(out, v[i]); !s) return s;
                }
                out.push_back(']');
            }
            return {};
        },
        value.data);
}

Result<std::string> ToJSON(const Value& value) {
    std::string out;
    if (auto s = AppendJSON(out, value); !s) return fail(s.error());
    return out;
}

}  // namespace zun::searchdomain
