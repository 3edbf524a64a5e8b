// `updateuser`: changes the login or the password of one active Odoo user
// directly in the project's database. Flags can give every answer, so the
// command also runs without a terminal; the form asks only what they leave open.

#include <algorithm>

#include "cli/builders.hpp"
#include "cli/report.hpp"
#include "cli/secret_input.hpp"
#include "config/odooconf.hpp"
#include "database/database.hpp"
#include "host/facts.hpp"
#include "host/text.hpp"
#include "pwhash/pwhash.hpp"
#include "ui/form.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

using database::User;

struct Answers {
    std::optional<std::string> login;     // --login: the user to change
    std::optional<std::string> newLogin;  // --set-login
    bool passwordFromStdin = false;       // --password-stdin
    bool yes = false;                     // --yes
};

// The user to change, from --login or the form; nullopt when the user
// declined "Select User".
Result<std::optional<User>> chooseUser(const std::vector<User>& users, const Answers& answers) {
    std::int64_t selected = 0;
    bool confirmed = answers.yes;
    std::vector<ui::Field> fields;
    if (answers.login) {
        auto found = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.Login == *answers.login; });
        if (found == users.end()) return fail(errorf("no active user with login {}", host::Quote(*answers.login)));
        selected = found->ID;
    } else {
        std::vector<ui::Option<std::int64_t>> options;
        for (const auto& user : users) options.push_back({fmt::format("{}\t{}", user.ID, user.Login), user.ID});
        fields.push_back(ui::SelectOf("Odoo User", &selected, std::move(options)));
    }
    if (!answers.yes) fields.push_back(ui::Confirm{.title = "Select User", .value = &confirmed});
    if (!fields.empty()) {
        if (auto shown = ui::RunForm(std::move(fields)); !shown) {
            return fail(wrap(shown.error(), "error updating user {}", shown.error()));
        }
    }
    if (!confirmed) return std::optional<User>();
    User chosen;
    for (const auto& user : users) {
        if (user.ID == selected) chosen = user;
    }
    return std::optional<User>(chosen);
}

Status promptFailed(const Error& error) { return fail(wrap(error, "prompt failed: {}", error)); }

// Two entries of the same value, as the form asks them.
Result<std::pair<std::string, std::string>> askTwice(const std::string& first, const std::string& second,
                                                     const std::string& start, bool masked) {
    std::pair<std::string, std::string> entries{start, start};
    if (auto a = ui::RunForm({ui::Input{.title = first, .value = &entries.first, .prompt = ">", .masked = masked}});
        !a) {
        return fail(a.error());
    }
    if (auto b = ui::RunForm({ui::Input{.title = second, .value = &entries.second, .prompt = ">", .masked = masked}});
        !b) {
        return fail(b.error());
    }
    return entries;
}

// The final yes/no; it starts on yes, as the "Select User" answer was yes.
Result<bool> confirmed(const std::string& title, const Answers& answers) {
    if (answers.yes) return true;
    bool yes = true;
    if (auto shown = ui::RunForm({ui::Confirm{.title = title, .value = &yes, .affirmative = "yes", .negative = "no"}});
        !shown) {
        return fail(shown.error());
    }
    return yes;
}

Status changePassword(const database::Database& db, const User& user, const Answers& answers) {
    std::string password;
    if (answers.passwordFromStdin) {
        auto line = ReadSecretLine();
        if (!line) return fail(errorf("password cannot be empty"));
        password = std::move(*line);
    } else {
        auto entries = askTwice("Please enter the new password:", "Please verify the new password:", "", true);
        if (!entries) return promptFailed(entries.error());
        if (entries->first.empty()) return fail(Error("password cannot be empty"));
        if (entries->first != entries->second) return fail(Error("passwords entered do not match"));
        password = std::move(entries->first);
    }
    auto sure = confirmed("Are you sure you want to update password for: " + user.Login, answers);
    if (!sure) return promptFailed(sure.error());
    if (!*sure) return fail(Error("password update cancelled"));
    auto hash = pwhash::MakePassword(password, 0, "");
    if (!hash) return fail(wrap(hash.error(), "password hashing error: {}", hash.error()));
    if (auto updated = db.SetPasswordHash(user.ID, *hash); !updated) return updated;
    ui::Success.Println("update user " + user.Login + " successful");
    return {};
}

Status changeLogin(const database::Database& db, User user, const Answers& answers) {
    if (answers.newLogin) {
        if (answers.newLogin->empty()) return fail(Error("username cannot be empty"));
        user.Login = *answers.newLogin;
    } else {
        auto entries = askTwice("Please enter the new username:", "Please verify the new username:", user.Login, false);
        if (!entries) return promptFailed(entries.error());
        if (entries->first.empty() && entries->second.empty()) return fail(Error("username cannot be empty"));
        if (entries->first != entries->second) return fail(Error("usernames entered do not match"));
        user.Login = std::move(entries->first);
    }
    auto sure = confirmed("Are you sure you want to update username for: " + user.Login, answers);
    if (!sure) return promptFailed(sure.error());
    if (!*sure) return fail(Error("username update cancelled"));
    if (auto updated = db.SetLogin(user.ID, user.Login); !updated) return updated;
    ui::Success.Println("update user " + user.Login + " successful");
    return {};
}

Status updateUser(const database::Database& db, const Answers& answers) {
    auto users = db.ActiveUsers();
    if (!users) return fail(users.error());
    if (users->empty()) ui::Warning.Println("no active users found");

    auto chosen = chooseUser(*users, answers);
    if (!chosen) return fail(chosen.error());
    if (!*chosen) {
        ui::Warning.Println("update user cancelled");
        return {};
    }
    bool username = answers.newLogin.has_value();
    if (!answers.newLogin && !answers.passwordFromStdin) {
        if (auto shown = ui::RunForm({ui::Confirm{.title = "Update User or Password",
                                                  .value = &username,
                                                  .affirmative = "Username",
                                                  .negative = "Password"}});
            !shown) {
            return promptFailed(shown.error());
        }
    }
    return username ? changeLogin(db, **chosen, answers) : changePassword(db, **chosen, answers);
}

Status runUpdateUser(const Context& context, const Answers& answers) {
    if (answers.newLogin && answers.passwordFromStdin) {
        return fail(Error("--set-login and --password-stdin cannot be used together"));
    }
    database::Database settings = context.database.server;
    settings.Database = context.database.name;
    // A failed ping is named in the cause: "cannot open database: <why>".
    auto db = database::OpenDatabase(settings);
    if (!db) return fail(wrap(db.error(), "error opening database {}", db.error()));
    Status result = updateUser(**db, answers);
    if (auto closed = (*db)->Close(); !closed) {
        ui::Warning.Println(fmt::format("warning: error closing database: {}", closed.error()));
    }
    return result;
}

std::optional<std::string> optionalFlag(const Invocation& inv, std::string_view name) {
    if (!inv.changed(name)) return std::nullopt;
    return inv.getString(name);
}

}  // namespace

Command updateUserCmd(App& app) {
    return Command{
        .Use = "updateuser",
        .Short = "Update Odoo user",
        .GroupID = "admin",
        .Flags = {stringFlag("login", 0, "", "Login of the user to change (asked when not given)"),
                  stringFlag("set-login", 0, "", "New login for the user"),
                  boolFlag("password-stdin", 0, false, "Read the new password from the first line of standard input"),
                  boolFlag("yes", 'y', false, "Answer yes to the confirmations")},
        .Run = inContext(app, Needs::Database,
                         [](const App&, Context& context, const Invocation& inv) -> Status {
                             Answers answers{optionalFlag(inv, "login"), optionalFlag(inv, "set-login"),
                                             inv.getBool("password-stdin"), inv.getBool("yes")};
                             return runUpdateUser(context, answers);
                         }),
    };
}

}  // namespace zun::cli
