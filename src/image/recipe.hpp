#pragma once
// The images zun builds: which aliases it knows, the recipe of each (shell
// text kept in templates/images/, run as root inside a builder instance),
// and the recipe's hash, which a built image carries in its properties.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/templates.hpp"

namespace zun::image {

enum class Kind { Project, Database };

// An alias zun can build, with the base it is built from by default.
struct Buildable {
    std::string alias;
    Kind kind;
    std::string defaultBase;  // "<remote>:<alias>"
};

// odoo-jammy, odoo-noble and pgdg-trixie, in that order.
const std::vector<Buildable>& BuildableImages();

// What decides which recipe an alias gets beyond the fixed ones: the
// database server's alias and version of zun.yaml.
struct RecipeSettings {
    std::string databaseImage;  // Database.Image: built with the database recipe
    std::int64_t databaseVersion = 0;
};

struct Recipe {
    std::string alias;  // the alias whose recipe this is
    Kind kind = Kind::Project;
    std::string defaultBase;
    // The script run by /bin/sh in the builder: it writes the recipe's
    // files under /root/zun-recipe, then provisions.
    std::string script;
    // "NAME=value" settings of the script that change what it builds.
    std::vector<std::string> environment;
};

// The recipe for `alias`. Errors: an alias zun only downloads and never
// runs ("<alias> is only downloaded (zun baseupdate), never run: zun builds
// no recipe for it"), any other unknown alias (naming the ones it builds),
// the database recipe without a version, a template missing from `fs`.
Result<Recipe> RecipeFor(const config::EmbedFS& fs, std::string_view alias, const RecipeSettings& settings);

// The SHA-256 (hex) of everything that makes the image: the script and the
// settings. Errors only when the digest cannot be computed.
Result<std::string> RecipeHash(const Recipe& recipe);

// Where the script keeps the recipe's own files, and the line that ends
// each of them in the script (no file may hold it).
inline constexpr std::string_view kRecipeDir = "/root/zun-recipe";
inline constexpr std::string_view kFileEnd = "ZUN_RECIPE_FILE_END";

}  // namespace zun::image
