#include "image/recipe.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pwhash/digest.hpp"

namespace zun::image {

namespace {

Result<std::string> templateText(const config::EmbedFS& fs, std::string_view name) {
    auto text = fs.Lookup(name);
    if (!text) return fail(errorf("the image recipe file {} is not built into this program", name));
    return std::string(*text);
}

// Each file becomes a here-document that recreates it in the builder.
Result<std::string> fileSection(const config::EmbedFS& fs, std::string_view name, std::string_view mode) {
    auto text = templateText(fs, "images/" + std::string(name));
    if (!text) return fail(text.error());
    if (text->find(kFileEnd) != std::string::npos) {
        return fail(errorf("the image recipe file {} holds the line {}", name, kFileEnd));
    }
    if (!text->empty() && text->back() != '\n') text->push_back('\n');
    return fmt::format("cat >{0}/{1} <<'{2}'\n{3}{2}\nchmod {4} {0}/{1}\n", kRecipeDir, name, kFileEnd, *text, mode);
}

Result<std::string> assemble(const config::EmbedFS& fs, Kind kind) {
    std::string script = "#!/bin/sh\n# Written by zun image build.\nset -eu\n";
    script += fmt::format("rm -rf {0}\nmkdir -p {0}\n", kRecipeDir);
    if (kind == Kind::Project) {
        for (auto [name, mode] : {std::pair{"zuns", "0755"}, std::pair{"odoo.service", "0644"}}) {
            auto section = fileSection(fs, name, mode);
            if (!section) return fail(section.error());
            script += *section;
        }
    }
    for (std::string_view part :
         {"images/common.sh", kind == Kind::Project ? "images/project.sh" : "images/database.sh"}) {
        auto text = templateText(fs, part);
        if (!text) return fail(text.error());
        script += *text;
        if (!script.empty() && script.back() != '\n') script.push_back('\n');
    }
    return script;
}

bool onlyDownloaded(std::string_view alias) { return alias == "odoo-jammy-db" || alias == "odoo-noble-db"; }

}  // namespace

const std::vector<Buildable>& BuildableImages() {
    static const std::vector<Buildable> images = {
        {"odoo-jammy", Kind::Project, "images:ubuntu/22.04"},
        {"odoo-noble", Kind::Project, "images:ubuntu/24.04"},
        {"pgdg-trixie", Kind::Database, "images:debian/13"},
    };
    return images;
}

Result<Recipe> RecipeFor(const config::EmbedFS& fs, std::string_view alias, const RecipeSettings& settings) {
    Recipe recipe;
    recipe.alias = std::string(alias);
    const auto& known = BuildableImages();
    auto found = std::ranges::find(known, alias, &Buildable::alias);
    if (found != known.end()) {
        recipe.kind = found->kind;
        recipe.defaultBase = found->defaultBase;
    } else if (!settings.databaseImage.empty() && alias == settings.databaseImage) {
        recipe.kind = Kind::Database;
        recipe.defaultBase = "images:debian/13";
    } else if (onlyDownloaded(alias)) {
        return fail(errorf("{} is only downloaded (zun baseupdate), never run: zun builds no recipe for it", alias));
    } else {
        return fail(
            errorf("unknown image {}: zun builds odoo-jammy, odoo-noble, pgdg-trixie and the database "
                   "server's image (Database.Image)",
                   alias));
    }
    if (recipe.kind == Kind::Database) {
        if (settings.databaseVersion <= 0) {
            return fail(errorf("cannot build {}: Database.Version is not set in zun.yaml", alias));
        }
        recipe.environment.push_back(fmt::format("ZUN_PG_VERSION={}", settings.databaseVersion));
    }
    auto script = assemble(fs, recipe.kind);
    if (!script) return fail(script.error());
    recipe.script = std::move(*script);
    return recipe;
}

Result<std::string> RecipeHash(const Recipe& recipe) {
    auto digest = pwhash::Sha256::Begin();
    if (!digest) return fail(digest.error());
    // Lengths keep "ab"+"c" apart from "a"+"bc".
    auto feed = [&digest](std::string_view part) -> Status {
        if (auto sized = digest->Update(fmt::format("{}:", part.size())); !sized) return sized;
        return digest->Update(part);
    };
    if (auto fed = feed(recipe.script); !fed) return fail(fed.error());
    for (const auto& entry : recipe.environment) {
        if (auto fed = feed(entry); !fed) return fail(fed.error());
    }
    return digest->HexDigest();
}

}  // namespace zun::image
