#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
#include "odoo/sources.hpp"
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

// Asks for whatever `--version` and `--yes` leave open: the version among
// `options`, followed by the fields of `extra` when it is asked. `check`
// refuses a code given as a flag with the reason.
Result<Choice> chooseBranch(const Invocation& inv, std::vector<ui::Option<std::string>> options,
                            const std::string& selectTitle, const std::string& confirmTitle,
                            const std::function<Status(const std::string&)>& check, std::vector<ui::Field> extra = {}) {
    Choice choice;
    std::vector<ui::Field> fields;
    std::vector<std::string> open;
    if (inv.changed("version")) {
        choice.code = inv.getString("version");
        if (auto accepted = check(choice.code); !accepted) return fail(accepted.error());
    } else {
        fields.push_back(ui::SelectOf(selectTitle, &choice.code, std::move(options)));
        open.push_back("version");
        for (ui::Field& field : extra) fields.push_back(std::move(field));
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

// Codes offered as their own labels.
std::vector<ui::Option<std::string>> plainOptions(const std::vector<std::string>& codes) {
    std::vector<ui::Option<std::string>> options;
    for (const std::string& code : codes) options.push_back({code, code});
    return options;
}

std::vector<Flag> branchFlags(const std::string& verb) {
    return {
        stringFlag("version", 0, "", "Odoo branch to " + verb + ", e.g. 18.0 (skips the question)"),
        boolFlag("yes", 'y', false, "Answer yes to the confirmation"),
    };
}

// "1234 objects, 5.2 MiB fetched": what a fetch added to the store.
std::string transferText(const odoo::Transfer& transfer) {
    if (transfer.objects == 0) return "nothing new fetched: the store had it all";
    return fmt::format("{} objects, {} fetched", transfer.objects, host::HumanSize(transfer.bytes));
}

std::vector<std::string> without(std::vector<std::string> names, const std::vector<std::string>& dropped) {
    std::erase_if(names, [&dropped](const std::string& name) { return host::ExistsIn(dropped, name); });
    return names;
}

// The repositories `--skip` leaves out, checked against the catalogue.
Result<std::vector<std::string>> skippedRepos(const Invocation& inv) {
    std::vector<std::string> skip;
    for (const std::string& name : inv.getStrings("skip")) {
        if (name == "odoo") return fail(errorf("--skip odoo: every version needs the odoo repository"));
        if (!odoo::CanSkip(name)) {
            return fail(errorf("unknown repository {} for --skip (one of: enterprise, design-themes, industry)",
                               host::Quote(name)));
        }
        if (!host::ExistsIn(skip, name)) skip.push_back(name);
    }
    return skip;
}

// A version `repo clone` offers: not cloned yet, or cloned without some of
// its repositories.
struct Offer {
    std::string code;
    std::vector<std::string> missing;  // empty when the version is not there at all

    std::string label() const {
        if (missing.empty()) return code;
        return fmt::format("{} (incomplete: {} missing)", code, fmt::join(missing, ", "));
    }
};

std::vector<Offer> cloneOffers(const App& app, bool subversion, const std::vector<std::string>& skip) {
    const std::vector<std::string> present = GetCurrentOdooRepos(app);
    std::vector<std::string> codes = subversion ? config::GetAllAvailableBranches() : config::GetAvailableBranches();
    std::sort(codes.begin(), codes.end(), std::greater<>());
    std::vector<Offer> offers;
    for (const std::string& code : codes) {
        if (!host::ExistsIn(present, code)) {
            offers.push_back({code, {}});
            continue;
        }
        auto missing = without(odoo::MissingCheckouts(app.zun->Dirs.Repo, code), skip);
        if (!missing.empty()) offers.push_back({code, std::move(missing)});
    }
    return offers;
}

// The choice of the form that `--skip` gives on the command line.
ui::Select skipSelect(std::string* skipped) {
    return ui::SelectOf<std::string>("Repositories", skipped,
                                     {{"All (community and enterprise)", ""},
                                      {"Community only (skip enterprise)", "enterprise"},
                                      {"Community only (skip enterprise and industry)", "enterprise,industry"}});
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t comma = std::min(text.find(',', at), text.size());
        words.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return words;
}

// Fetches the repositories of `code` that are missing and not skipped, each
// checkout whole or absent. A failing repository does not stop the others:
// what completed stays, and the next clone fetches only what is missing.
Status cloneVersion(const fs::path& repoDir, const std::string& base, const std::string& code,
                    const std::vector<std::string>& skip) {
    std::vector<Error> failures;
    std::vector<std::string> failed;
    for (const config::Branch& row : config::GetVersion(code)) {
        if (host::ExistsIn(skip, row.Repo)) {
            ui::Info.PrintFormatted("Skipping {} branch: {}", row.Repo, row.Branch);
            continue;
        }
        ui::Step.PrintFormatted("Cloning {} branch: {}", row.Repo, row.Branch);
        if (host::Exists(repoDir / code / row.Repo / ".git")) {
            successBlock(fmt::format("Cloned {} branch: {}", row.Repo, row.Branch));
            continue;
        }
        auto added = odoo::AddCheckout(repoDir, code, {row.Repo, row.Branch, base + "/" + row.Repo});
        if (!added) {
            failures.push_back(added.error());
            failed.push_back(row.Repo);
            continue;
        }
        successBlock(fmt::format("Cloned {} branch: {} ({})", row.Repo, row.Branch, transferText(*added)));
    }
    if (failures.empty()) return {};
    ui::Warning.PrintFormatted(
        "{} is incomplete ({} missing): zun repo clone --version {} fetches only what is missing", code,
        fmt::join(failed, ", "), code);
    // The failing repositories' lines come last, once each, in one failure
    // that keeps the first cause.
    std::string lines;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) lines += '\n';
        lines += contextError(failures[i], "error cloning repo " + failed[i]).message();
    }
    return fail(Error::wrapping(std::move(lines), failures.front()));
}

Status repoClone(App& app, const Invocation& inv) {
    const bool subversion = inv.getBool("subversion");
    auto skip = skippedRepos(inv);
    if (!skip) return fail(skip.error());
    const std::vector<Offer> offers = cloneOffers(app, subversion, *skip);
    if (offers.empty()) return fail(errorf("no more branches to clone"));
    std::vector<std::string> codes;
    for (const Offer& offer : offers) codes.push_back(offer.code);

    const std::vector<std::string> present = GetCurrentOdooRepos(app);
    auto check = [&](const std::string& code) -> Status {
        if (host::ExistsIn(codes, code)) return {};
        if (host::ExistsIn(present, code)) return fail(errorf("branch {} is already cloned", code));
        if (host::ExistsIn(config::GetAllAvailableBranches(), code)) {
            return fail(errorf("branch {} is a saas version: add --subversion to clone it", code));
        }
        return fail(errorf("unknown Odoo branch {} (available: {})", host::Quote(code), listWords(codes)));
    };
    std::vector<ui::Option<std::string>> options;
    for (const Offer& offer : offers) options.push_back({offer.label(), offer.code});
    std::string formSkip;
    std::vector<ui::Field> extra;
    if (!inv.changed("skip")) extra.push_back(skipSelect(&formSkip));
    auto choice =
        chooseBranch(inv, std::move(options), "Available Odoo Branches", "Clone Branch?", check, std::move(extra));
    if (!choice) return fail(choice.error());
    if (!choice->confirmed) {
        ui::Warning.Println("clone cancelled");
        return {};
    }
    if (!formSkip.empty()) *skip = splitCommas(formSkip);

    auto base = config::GitCloneBase();
    if (!base) return fail(base.error());
    if (auto made = config::MakeMissingDirs(app.zun->Dirs.Repo, 0755); !made) return made;
    const fs::path repoDir = app.zun->Dirs.Repo;
    // The version directory comes first: each checkout is renamed into it
    // once whole, and one that completed stays when another fails.
    const fs::path versionDir = repoDir / choice->code;
    if (::mkdir(versionDir.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(errorf("mkdir {}: {}", versionDir.string(), errno_text(errno)));
    }
    return cloneVersion(repoDir, *base, choice->code, *skip);
}

Status repoUpdate(App& app, const Invocation& inv) {
    std::vector<std::string> codes = GetCurrentOdooRepos(app);
    if (codes.empty()) return fail(errorf("no branches to update, please clone a branch first"));
    std::sort(codes.begin(), codes.end(), std::greater<>());

    auto check = [&codes](const std::string& code) -> Status {
        if (host::ExistsIn(codes, code)) return {};
        return fail(errorf("branch {} is not cloned (present: {})", host::Quote(code), listWords(codes)));
    };
    auto choice = chooseBranch(inv, plainOptions(codes), "Current Odoo Branches", "Update Branch?", check);
    if (!choice) return fail(choice.error());
    if (!choice->confirmed) {
        ui::Warning.Println("update cancelled");
        return {};
    }

    ui::Step.PrintFormatted("Updating {} branch repositories", choice->code);
    const fs::path versionDir = fs::path(app.zun->Dirs.Repo) / choice->code;
    std::vector<std::string> missing;
    for (const config::Branch& row : config::GetVersion(choice->code)) {
        const std::string checkout = (versionDir / row.Repo).string();
        // An incomplete version: update what is there, name what is not.
        if (!host::Exists(versionDir / row.Repo / ".git")) {
            missing.push_back(row.Repo);
            continue;
        }
        ui::SubStep.PrintFormatted("updating {} (branch: {}) in {}", row.Repo, row.Branch, checkout);
        if (auto fetched = host::ShellCmd("git", {"-C", checkout, "fetch", "origin"}); !fetched) {
            return fail(contextError(fetched.error(), "error fetching origin " + row.Repo));
        }
        if (auto pulled = host::ShellCmdOnStderr("git", {"-C", checkout, "pull", "--rebase"}); !pulled) {
            return fail(contextError(pulled.error(), "error pulling " + row.Repo));
        }
        successBlock(fmt::format("updated {} branch: {}", row.Repo, row.Branch));
    }
    if (!missing.empty()) {
        ui::Warning.PrintFormatted("{} has no checkout of {}: zun repo clone --version {} fetches {}", choice->code,
                                   fmt::join(missing, ", "), choice->code, missing.size() == 1 ? "it" : "them");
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
    auto choice = chooseBranch(inv, plainOptions(codes), "Current Odoo Branches", "Prune Branch?", check);
    if (!choice) return fail(choice.error());
    if (!choice->confirmed) {
        ui::Warning.Println("prune cancelled");
        return {};
    }

    const fs::path versionDir = fs::path(app.zun->Dirs.Repo) / choice->code;
    ui::Step.PrintFormatted("Pruning {} branch repositories", choice->code);
    ui::SubStep.PrintFormatted("pruning in {}", versionDir.string());
    std::vector<odoo::Source> sources;
    for (const config::Branch& row : config::GetVersion(choice->code)) sources.push_back({row.Repo, row.Branch, ""});
    if (auto removed = odoo::PruneVersion(app.zun->Dirs.Repo, choice->code, sources); !removed) {
        return fail(wrap(removed.error(), "branch {} data files removal failed {}", choice->code, removed.error()));
    }
    successBlock(fmt::format("Pruned {} branch repositories", choice->code));
    return {};
}

}  // namespace

Command repoBranchCloneCmd(App& app) {
    std::vector<Flag> flags = {boolFlag("subversion", 0, false, "include saas subversions")};
    for (Flag& flag : branchFlags("clone")) flags.push_back(std::move(flag));
    flags.push_back(
        stringFlag("skip", 0, "", "Repository to leave out, e.g. enterprise without access to it (repeatable)"));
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
