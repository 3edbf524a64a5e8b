#pragma once

// Values a user or a test may need to change, each read from an environment
// variable with a built-in default. An unset or empty variable gives the default.

#include <chrono>
#include <string>

#include "common/error.hpp"

namespace zun::config {

// Download location of the base image archives, ending in "/file/zun-images/".
// $ZUN_IMAGE_BASE_URL (a missing trailing "/" is added).
std::string ImageDownloadBase();

// Base URL of the Odoo organisation's Git repositories; a repository's clone
// URL is this, "/" and its name. $ZUN_GIT_BASE_URL (trailing "/" removed).
// Fails when the base is not a URL (https://, http://, ssh://, git@host:path,
// file://) or an absolute path.
Result<std::string> GitCloneBase();

// Master password written into a new project's odoo.conf.
// $ZUN_ODOO_MASTER_PASSWORD.
std::string InitialMasterPassword();

// Password the query command logs in to Odoo with when none is given.
// $ZUN_ODOO_PASSWORD, default "plomb".
std::string OdooQueryPassword();

// How long to wait for an instance to come up. $ZUN_WAIT_TIMEOUT in whole
// seconds (a positive integer), default 300.
std::chrono::seconds InstanceWaitTimeout();

}  // namespace zun::config
