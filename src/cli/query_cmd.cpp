// `query`: logs in to the project's Odoo server over JSON-RPC and prints the
// records of one model that match a search domain, or their number.

#include <algorithm>

#include "cli/builders.hpp"
#include "cli/report.hpp"
#include "cli/secret_input.hpp"
#include "config/json.hpp"
#include "config/odooconf.hpp"
#include "config/settings.hpp"
#include "host/facts.hpp"
#include "incus/instance.hpp"
#include "jsonrpc/odoo.hpp"
#include "searchdomain/domain.hpp"
#include "ui/style.hpp"

namespace zun::cli {

namespace {

constexpr int kOdooPort = 8069;

std::vector<std::string> ParseFields(std::string_view field) { return searchdomain::Fields(field); }

Result<searchdomain::List> ParseFilter(std::string_view filter) {
    auto domain = searchdomain::ParseDomain(filter);
    if (!domain) return fail(wrap(domain.error(), "filter parse error: {}", domain.error()));
    return domain;
}

// The password from --password, --password-stdin or the setting, in that order.
Result<std::string> loginPassword(const Invocation& inv) {
    const bool fromStdin = inv.getBool("password-stdin");
    if (inv.changed("password") && fromStdin) {
        return fail(Error("--password and --password-stdin cannot be used together"));
    }
    if (inv.changed("password")) return inv.getString("password");
    if (fromStdin) return ReadSecretLine();
    return config::OdooQueryPassword();
}

Status printRecords(const jsonrpc::Records& records, bool count) {
    if (count) {
        ui::SubStep.PrintFormatted("records: {}", records.size());
        return {};
    }
    if (records.empty()) {
        fmt::print(stderr, "null\n");
        return {};
    }
    nlohmann::json list = nlohmann::json::array();
    list.get_ref<nlohmann::json::array_t&>().reserve(records.size());
    for (const auto& record : records) list.push_back(record);
    auto text = config::EncodeIndented(list);
    if (!text) return fail(Error("output format error"));
    text->push_back('\n');
    std::fwrite(text->data(), 1, text->size(), stderr);
    std::fflush(stderr);
    return {};
}

Status runQuery(const App&, Context& context, const Invocation& inv) {
    std::string model = inv.args.at(0);
    auto password = loginPassword(inv);
    if (!password) return fail(password.error());

    auto instance = incus::GetInstance(context.Daemon(), context.dir.name);
    if (!instance) return fail(contextError(instance.error(), "error getting instance"));
    if (instance->State != "RUNNING") return fail(Error("instance not running"));

    jsonrpc::OdooJSON client = jsonrpc::NewOdoo();
    client.WithHostname(instance->IP4)
        .WithPort(kOdooPort)
        .WithDatabase(context.database.name)
        .WithUsername(inv.getString("username"))
        .WithPassword(std::move(*password))
        .WithSchema("http");
    const jsonrpc::Context ctx;
    if (auto login = client.Login(ctx); !login) return fail(contextError(login.error(), "error logging in"));

    std::replace(model.begin(), model.end(), '_', '.');
    const bool count = inv.getBool("count");
    const std::vector<std::string> fields =
        count ? std::vector<std::string>{"id"} : ParseFields(inv.getString("fields"));
    auto domain = ParseFilter(inv.getString("domain"));
    if (!domain) return fail(domain.error());

    auto records = client.SearchRead(ctx, model, inv.getInt("offset"), inv.getInt("limit"), fields, *domain);
    if (!records) return fail(Error("searchread error"));
    return printRecords(*records, count);
}

}  // namespace

Command queryCmd(App& app) {
    return Command{
        .Use = "query",
        .Short = "Query the Odoo database",
        .Long = "Query the Odoo database with the specified parameters.",
        .GroupID = "database",
        .Args = exactArgs(1),
        .Flags = {stringFlag("domain", 'd', "", "Domain filter"), intFlag("offset", 'o', 0, "Offset for query"),
                  intFlag("limit", 'l', 0, "Limit records returned"), stringFlag("fields", 'f', "", "Fields to return"),
                  boolFlag("count", 'c', false, "Count records"),
                  stringFlag("username", 'u', "admin", "Username for Odoo instance"),
                  stringFlag("password", 'p', "",
                             "Password for Odoo instance (default: $ZUN_ODOO_PASSWORD, else plomb)"),
                  boolFlag("password-stdin", 0, false, "Read the password from the first line of standard input")},
        .Run = inContext(app, Needs::Database | Needs::Daemon, runQuery),
    };
}

}  // namespace zun::cli
