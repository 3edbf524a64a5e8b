#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/answers.hpp"
#include "cli/builders.hpp"
#include "cli/discovery.hpp"
#include "cli/report.hpp"
#include "config/branches.hpp"
#include "config/settings.hpp"
#include "config/zunconf.hpp"
#include "host/files.hpp"
#include "host/process.hpp"
#include "host/text.hpp"
#include "ui/form.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

namespace fs = std::filesystem;

// A Success line followed by an empty line.
void successBlock(const std::string& text) {
    ui::Success.Println(text);
    std::fputc('\n', stderr);
}

// The code to act on and the confirmation, from flags where given and from
// one form page for the rest.
struct Choice {
    std::string code;
    bool confirmed = false;
};

// Asks for whatever `--version` and `--yes` leave open. `check` refuses a
// code given as a flag with the reason.
Result<Choice> chooseBranch(const Invocation& inv, const std::vector<std::string>& codes,
                            const std::string& selectTitle, const std::string& confirmTitle,
                            const std::function<Status(const std::string&)>& check) {
    Choice choice;
    std::vector<ui::Field> fields;
    std::vector<std::string> open;
    if (inv.changed("version")) {
        choice.code = inv.getString("version");
        if (auto accepted = check(choice.code); !accepted) return fail(accepted.error());
    } else {
        fields.push_back(ui::SelectValues(selectTitle, &choice.code, codes));
        open.push_back("version");
    }
    if (inv.changed("yes")) {
        choice.confirmed = inv.getBool("yes");
    } else {
        fields.push_back(ui::Confirm{.title = confirmTitle, .value = &choice.confirmed});
        open.push_back("yes");
    }
    if (!fields.empty()) {
        if (!canShowForm()) return fail(missingAnswers(open));
        if (auto asked = ui::RunForm(std::move(fields)); !asked) {
            return fail(wrap(asked.error(), "odoo version form error {}", asked.error()));
        }
    }
    return choice;
}

std::vector<Flag> branchFlags(const std::string& verb) {
    return {
        stringFlag("version", 0, "", "Odoo branch to " + verb + ", e.g. 18.0 (skips the question)"),
        boolFlag("yes", 'y', false, "Answer yes to the confirmation"),
    };
}

// Builds `final` with `fill` out of sight and renames it in once complete,
// so `final` either does not exist or is whole.
Status buildInPlace(const fs::path& final, const std::function<Status(const fs::path&)>& fill) {
    auto built = host::MakeBuildDir(final);
    if (!built) return fail(built.error());
    Status status = fill(*built);
    if (status) status = host::MoveIntoPlace(*built, final, 0755);
    if (!status) (void)host::RMFull(*built);
    return status;
}

// Clones the repositories of `code` missing from `dir`, each in one step.
Status cloneVersion(const fs::path& dir, const std::string& base, const std::string& code) {
    for (const config::Branch& row : config::GetVersion(code)) {
        ui::Step.Printfln("Cloning {} branch: {}", row.Repo, row.Branch);
        const fs::path checkout = dir / row.Repo;
        if (!host::Exists(checkout / ".git")) {
            const std::string url = base + "/" + row.Repo;
            auto cloned = buildInPlace(checkout, [&](const fs::path& into) {
                // "--" ends the options: nothing from the settings can become one.
                return host::ShellCmd("git",
                                      {"clone", "--depth", "1", "--branch", row.Branch, "--", url, into.string()});
            });
            if (!cloned) return fail(contextError(cloned.error(), "error cloning repo " + row.Repo));
        }
        successBlock(fmt::format("Cloned {} branch: {}", row.Repo, row.Branch));
    }
    return {};
}

Status repoClone(App& app, const Invocation& inv) {
    const bool subversion = inv.getBool("subversion");
    const std::vector<std::string> present = GetCurrentOdooRepos(app);
    std::vector<std::string> codes = subversion ? config::GetAllAvailableBranches() : config::GetAvailableBranches();
    std::erase_if(codes, [&present](const std::string& code) { return host::ExistsIn(present, code); });
    std::sort(codes.begin(), codes.end(), std::greater<>());
    if (codes.empty()) return fail(errorf("no more branches to clone"));

    auto check = [&](const std::string& code) -> Status {
        if (host::ExistsIn(codes, code)) return {};
        if (host::ExistsIn(present, code)) return fail(errorf("branch {} is already cloned", code));
        if (host::ExistsIn(config::GetAllAvailableBranches(), code)) {
            return fail(errorf("branch {} is a saas version: add --subversion to clone it", code));
        }
        return fail(errorf("unknown Odoo branch {} (available: {})", host::Quote(code), listWords(codes)));
    };
    auto choice = chooseBranch(inv, codes, "Available Odoo Branches", "Clone Branch?", check);
    if (!choice) return fail(choice.error());
    if (!choice->confirmed) {
        ui::Warning.Println("clone cancelled");
        return {};
    }

    auto base = config::GitCloneBase();
    if (!base) return fail(base.error());
    if (auto made = config::EnsureDir(app.ZUN->Dirs.Repo, 0755); !made) return made;
    const fs::path versionDir = fs::path(app.ZUN->Dirs.Repo) / choice->code;
    // A version appears only once all its checkouts are complete: a failed or
    // killed clone leaves nothing behind, and the version is offered again.
    struct stat st;
    if (::lstat(versionDir.c_str(), &st) != 0) {
        return buildInPlace(versionDir, [&](const fs::path& dir) { return cloneVersion(dir, *base, choice->code); });
    }
    // Something not listed as a version is there already (a link to a
    // directory of checkouts): fill in what it lacks.
    return cloneVersion(versionDir, *base, choice->code);
}

Status repoUpdate(App& app, const Invocation& inv) {
    std::vector<std::string> codes = GetCurrentOdooRepos(app);
    if (codes.empty()) return fail(errorf("no branches to update, please clone a branch first"));
    std::sort(codes.begin(), codes.end(), std::greater<>());

    auto check = [&codes](const std::string& code) -> Status {
        if (host::ExistsIn(codes, code)) return {};
        return fail(errorf("branch {} is not cloned (present: {})", host::Quote(code), listWords(codes)));
    };
    auto choice = chooseBranch(inv, codes, "Current Odoo Branches", "Update Branch?", check);
    if (!choice) return fail(choice.error());
    if (!choice->confirmed) {
        ui::Warning.Println("update cancelled");
        return {};
    }

    ui::Step.Printfln("Updating {} branch repositories", choice->code);
    const fs::path versionDir = fs::path(app.ZUN->Dirs.Repo) / choice->code;
    for (const config::Branch& row : config::GetVersion(choice->code)) {
        const std::string checkout = (versionDir / row.Repo).string();
        ui::SubStep.Printfln("updating {} (branch: {}) in {}", row.Repo, row.Branch, checkout);
        if (auto fetched = host::ShellCmd("git", {"-C", checkout, "fetch", "origin"}); !fetched) {
            return fail(contextError(fetched.error(), "error fetching origin " + row.Repo));
        }
        if (auto pulled = host::ShellCmd("git", {"-C", checkout, "pull", "--rebase"}); !pulled) {
            return fail(contextError(pulled.error(), "error pulling " + row.Repo));
        }
        successBlock(fmt::format("updated {} branch: {}", row.Repo, row.Branch));
    }
    return {};
}

Status repoPrune(App& app, const Invocation& inv) {
    const std::vector<std::string> codes = GetCurrentOdooRepos(app);
    if (codes.empty()) return fail(errorf("no branches to prune, please clone a branch first"));

    auto check = [&codes](const std::string& code) -> Status {
        if (host::ExistsIn(codes, code)) return {};
        return fail(errorf("branch {} is not cloned (present: {})", host::Quote(code), listWords(codes)));
    };
    auto choice = chooseBranch(inv, codes, "Current Odoo Branches", "Prune Branch?", check);
    if (!choice) return fail(choice.error());
    if (!choice->confirmed) {
        ui::Warning.Println("prune cancelled");
        return {};
    }

    const fs::path versionDir = fs::path(app.ZUN->Dirs.Repo) / choice->code;
    ui::Step.Printfln("Pruning {} branch repositories", choice->code);
    ui::SubStep.Printfln("pruning in {}", versionDir.string());
    if (auto removed = host::RMFull(versionDir); !removed) {
        return fail(wrap(removed.error(), "branch {} data files removal failed {}", choice->code, removed.error()));
    }
    successBlock(fmt::format("Pruned {} branch repositories", choice->code));
    return {};
}

}  // namespace

Command repoBranchCloneCmd(App& app) {
    std::vector<Flag> flags = {boolFlag("subversion", 0, false, "include saas subversions")};
    for (Flag& flag : branchFlags("clone")) flags.push_back(std::move(flag));
    return Command{
        .Use = "clone",
        .Short = "Clone Odoo branch repositories",
        .Long = "Clone the Odoo branch repositories into the configured repository directory.",
        .Flags = std::move(flags),
        .Run = [&app](const Invocation& inv) { return repoClone(app, inv); },
    };
}

Command repoBranchUpdateCmd(App& app) {
    return Command{
        .Use = "update",
        .Short = "Update Odoo branch repositories",
        .Long = "Update the Odoo branch repositories in the configured repository directory.",
        .Flags = branchFlags("update"),
        .Run = [&app](const Invocation& inv) { return repoUpdate(app, inv); },
    };
}

Command repoBranchPruneCmd(App& app) {
    return Command{
        .Use = "prune",
        .Short = "Prune Odoo branch repositories",
        .Long = "Prune the Odoo branch repositories in the configured repository directory.",
        .Flags = branchFlags("prune"),
        .Run = [&app](const Invocation& inv) { return repoPrune(app, inv); },
    };
}

}  // namespace zun::cli
