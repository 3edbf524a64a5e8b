#pragma once

// The Odoo branch catalogue, the version lists derived from it, and the base
// images.

#include <string>
#include <string_view>
#include <vector>

namespace zun::config {

struct Branch {
    std::string Repo;    // odoo, enterprise, design-themes or industry
    std::string Main;    // major series, e.g. "17.0"
    std::string Code;    // version code, e.g. "17.2"
    std::string Branch;  // Git branch, e.g. "saas-17.2"
    bool operator==(const struct Branch&) const = default;
};

// A fresh copy of the 76 catalogue rows in catalogue order.
std::vector<Branch> getBranches();

// Distinct major series, sorted: 15.0 16.0 17.0 18.0 19.0.
std::vector<std::string> GetAvailableBranches();

// Distinct series and codes, sorted: the 21 codes from 15.0 to 19.0.
std::vector<std::string> GetAllAvailableBranches();

// Rows whose Code equals `version` exactly, in catalogue order.
std::vector<Branch> GetVersion(std::string_view version);

// Repository names of `version`, sorted.
std::vector<std::string> GetVersionRepos(std::string_view version);

// Base image for a project of `version`: odoo-jammy up to 17.x, else odoo-noble.
std::string ImageName(std::string_view version);

struct Image {
    std::string Name;  // image alias
    std::string URL;   // <download base><Name>_incus_amd64.tar.xz
    bool operator==(const Image&) const = default;
};

// The five downloadable base images in update order; the URLs use
// ImageDownloadBase() (settings.hpp).
std::vector<Image> Images();

}  // namespace zun::config
