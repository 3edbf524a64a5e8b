#include "config/branches.hpp"

#include <algorithm>
#include <array>

#include "config/settings.hpp"

namespace zun::config {
namespace {

struct CatalogueCode {
    std::string_view code;
    bool industry;  // the industry repository exists for this code
};

constexpr std::array<CatalogueCode, 21> kCodes = {{
    {"15.0", false}, {"15.1", false}, {"15.2", false}, {"15.3", false}, {"15.4", true}, {"16.0", false},
    {"16.1", false}, {"16.2", false}, {"16.3", false}, {"16.4", true},  {"17.0", true}, {"17.1", true},
    {"17.2", true},  {"17.3", true},  {"17.4", true},  {"18.0", true},  {"18.1", true}, {"18.2", true},
    {"18.3", true},  {"18.4", true},  {"19.0", true},
}};

const std::vector<Branch>& catalogue() {
    static const std::vector<Branch> rows = [] {
        std::vector<Branch> result;
        for (const auto& entry : kCodes) {
            const std::string code(entry.code);
            const std::string main = code.substr(0, code.find('.')) + ".0";
            const std::string branch = code == main ? code : "saas-" + code;
            for (std::string_view repo : {"odoo", "enterprise", "design-themes", "industry"}) {
                if (repo == "industry" && !entry.industry) continue;
                result.push_back(Branch{std::string(repo), main, code, branch});
            }
        }
        return result;
    }();
    return rows;
}

std::vector<std::string> sortedUnique(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

}  // namespace

std::vector<Branch> getBranches() { return catalogue(); }

std::vector<std::string> GetAvailableBranches() {
    std::vector<std::string> mains;
    for (const auto& row : catalogue()) mains.push_back(row.Main);
    return sortedUnique(std::move(mains));
}

std::vector<std::string> GetAllAvailableBranches() {
    std::vector<std::string> codes;
    for (const auto& row : catalogue()) {
        codes.push_back(row.Main);
        codes.push_back(row.Code);
    }
    return sortedUnique(std::move(codes));
}

std::vector<Branch> GetVersion(std::string_view version) {
    std::vector<Branch> rows;
    for (const auto& row : catalogue()) {
        if (row.Code == version) rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> GetVersionRepos(std::string_view version) {
    std::vector<std::string> repos;
    for (const auto& row : catalogue()) {
        if (row.Code == version) repos.push_back(row.Repo);
    }
    std::sort(repos.begin(), repos.end());
    return repos;
}

std::string ImageName(std::string_view version) {
    for (const auto& entry : kCodes) {
        if (entry.code == version) return entry.code < "18.0" ? "odoo-jammy" : "odoo-noble";
    }
    return "odoo-noble";
}

std::vector<Image> Images() {
    const std::string base = ImageDownloadBase();
    std::vector<Image> images;
    for (std::string_view name : {"odoo-jammy", "odoo-jammy-db", "odoo-noble", "odoo-noble-db", "pgdg-trixie"}) {
        images.push_back(Image{std::string(name), base + std::string(name) + "_incus_amd64.tar.xz"});
    }
    return images;
}

}  // namespace zun::config
