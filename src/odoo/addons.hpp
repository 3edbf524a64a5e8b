#pragma once

// Odoo add-ons on disk: folders holding a __manifest__.py, found on the
// folders of an addons path, and the modules a set of them depends on.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace zun::odoo {

// The Python literal of a manifest (dicts, lists, tuples, strings, numbers,
// True, False, None, comments) as JSON. Errors name the line.
Result<nlohmann::json> ParsePythonLiteral(std::string_view text);

struct Manifest {
    std::vector<std::string> depends;
    bool hasDemo = false;  // its 'demo' lists data files
};

// The manifest of the add-on at `dir` (its __manifest__.py).
Result<Manifest> ReadManifest(const std::filesystem::path& dir);

// Whether `dir` is an add-on: it holds a __manifest__.py.
bool IsAddon(const std::filesystem::path& dir);

// The add-ons of `folders` by name, the first folder that has one winning,
// as on Odoo's addons path. Folders that cannot be read are passed over.
std::map<std::string, std::filesystem::path> FindAddons(const std::vector<std::filesystem::path>& folders);

// What `modules` need installed first: every module they depend on,
// directly or not, without `modules` themselves, "base" always among them.
// A module not found in `addons` is kept in the result as a name (Odoo may
// still know it); its own dependencies cannot be followed and it is listed
// in `unknown`.
struct Dependencies {
    std::vector<std::string> modules;  // sorted
    std::vector<std::string> unknown;  // sorted
};
Dependencies DependenciesOf(const std::vector<std::string>& modules,
                            const std::map<std::string, std::filesystem::path>& addons);

}  // namespace zun::odoo
