#pragma once

// Field tables shared by the YAML codecs of zun.yaml and zuns.yaml. Internal
// to the configuration library.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.hpp"

namespace zun::config::yamlcodec {

// One key of a section and the member it maps to.
template <class Section>
struct Field {
    const char* key;
    std::variant<std::string Section::*, std::int64_t Section::*> member;
    // An optional key: left out of the file while its value is empty (a
    // number: zero).
    bool omit_empty = false;
};

// Writes a string scalar, quoting it where YAML would read it as something
// other than that string.
void emitString(YAML::Emitter& out, const std::string& value);

// Decoders; each fails with a message naming the line and the offending value.
Status decodeString(const YAML::Node& node, std::string& out);
Status decodeInt(const YAML::Node& node, std::int64_t& out);
// A section must be a mapping or null.
Status checkMapping(const YAML::Node& node, std::string_view type_name);

template <class Section>
bool isEmpty(const Section& section, const std::variant<std::string Section::*, std::int64_t Section::*>& member) {
    if (auto text = std::get_if<std::string Section::*>(&member)) return (section.**text).empty();
    return section.*std::get<std::int64_t Section::*>(member) == 0;
}

template <class Section>
void emitSection(YAML::Emitter& out, const char* key, const Section& section,
                 const std::vector<Field<Section>>& fields) {
    out << YAML::Key << key << YAML::Value << YAML::BeginMap;
    for (const auto& field : fields) {
        if (field.omit_empty && isEmpty(section, field.member)) continue;
        out << YAML::Key << field.key << YAML::Value;
        if (auto text = std::get_if<std::string Section::*>(&field.member)) {
            emitString(out, section.**text);
        } else {
            out << section.*std::get<std::int64_t Section::*>(field.member);
        }
    }
    out << YAML::EndMap;
}

template <class Section>
Status decodeSection(const YAML::Node& root, const char* key, std::string_view type_name, Section& section,
                     const std::vector<Field<Section>>& fields) {
    const YAML::Node node = root[key];
    if (!node.IsDefined() || node.IsNull()) return {};
    if (auto ok = checkMapping(node, type_name); !ok) return ok;
    for (const auto& field : fields) {
        const YAML::Node value = node[field.key];
        if (!value.IsDefined()) continue;
        Status decoded = std::holds_alternative<std::string Section::*>(field.member)
                             ? decodeString(value, section.*std::get<std::string Section::*>(field.member))
                             : decodeInt(value, section.*std::get<std::int64_t Section::*>(field.member));
        if (!decoded) return decoded;
    }
    return {};
}

}  // namespace zun::config::yamlcodec

namespace zun::config::yamlcodec {

// Reads `path` and parses it. `root` is null for an empty file or a null
// document. Errors follow LoadYAMLFile's formats.
Status readDocument(const std::filesystem::path& path, YAML::Node& root);
// Parses `text` read from `path` (named in errors).
Status parseDocument(const std::filesystem::path& path, std::string_view text, YAML::Node& root);

// Wraps a decoding failure of `path` as ErrParse ("unmarshal").
Error unmarshalError(const std::filesystem::path& path, const Error& cause);

// Reads `path` and decodes it with `decode` into `dest`, which is left empty
// for an empty file or a null document. Errors follow LoadYAMLFile's formats.
template <class Conf>
Status decodeDocument(const std::filesystem::path& path, const YAML::Node& root, std::optional<Conf>& dest,
                      Status (*decode)(const YAML::Node&, Conf&));

template <class Conf>
Status loadDocument(const std::filesystem::path& path, std::optional<Conf>& dest,
                    Status (*decode)(const YAML::Node&, Conf&)) {
    YAML::Node root;
    if (auto read = readDocument(path, root); !read) return read;
    return decodeDocument(path, root, dest, decode);
}

// decodeDocument of `text` parsed as if read from `path`.
template <class Conf>
Status loadText(const std::filesystem::path& path, std::string_view text, std::optional<Conf>& dest,
                Status (*decode)(const YAML::Node&, Conf&)) {
    YAML::Node root;
    if (auto parsed = parseDocument(path, text, root); !parsed) return parsed;
    return decodeDocument(path, root, dest, decode);
}

template <class Conf>
Status decodeDocument(const std::filesystem::path& path, const YAML::Node& root, std::optional<Conf>& dest,
                      Status (*decode)(const YAML::Node&, Conf&)) {
    if (!root.IsDefined() || root.IsNull()) {
        dest.reset();
        return {};
    }
    Conf conf;
    try {
        if (auto decoded = decode(root, conf); !decoded) return fail(unmarshalError(path, decoded.error()));
    } catch (const YAML::Exception& e) {
        return fail(unmarshalError(path, Error(e.what())));
    }
    dest = std::move(conf);
    return {};
}

// Writes encoded YAML text to `path` as WriteYAMLFile describes.
Status writeDocument(const std::filesystem::path& path, const Result<std::string>& text, mode_t perm);

// Runs an emitter-building function, turning a failure into ErrParse ("marshal").
template <class Build>
Result<std::string> encode(Build&& build) {
    try {
        YAML::Emitter out;
        out.SetIndent(4);
        build(out);
        if (!out.good()) return fail(Error(out.GetLastError()));
        std::string text = out.c_str();
        text += '\n';
        return text;
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
}

}  // namespace zun::config::yamlcodec

namespace zun::config {
struct ZunBackup;
// The keys of the backup section, shared by zun.yaml and zuns.yaml.
const std::vector<yamlcodec::Field<ZunBackup>>& BackupFields();
}  // namespace zun::config
