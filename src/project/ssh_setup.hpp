#pragma once

// SSH access to a project container: the user's public key as the container
// user's authorized key, and the project's row in ~/.ssh/sshconfig.csv.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/zunconf.hpp"
#include "incus/instance.hpp"

namespace zun::project {

// The first line of a new ~/.ssh/sshconfig.csv, naming the fields of its rows.
inline constexpr std::string_view kSSHConfigHeader = "prio;host;address;user;key;port";

// The command that makes the missing key ~/.ssh/<key>: a new key, or the
// public half of the private key that is there.
std::string SSHKeyCommand(const std::string& key, bool privateKeyThere);

// Installs $HOME/.ssh/<System.SSHKey>.pub as <home of user>/.ssh/authorized_keys
// inside the instance (mode 0600, owned by the user). A missing key fails
// with the command that makes it, or system.ssh_key to name another, as its
// hint.
Status SSHKeyPush(const config::ZunConf& zun, incus::Client& client, const incus::Instance& instance,
                  const std::string& user);

// Writes the row of `project` ("10;<project>.<domain>;<IPv4>;odoo;<key>;22")
// into $HOME/.ssh/sshconfig.csv, replacing rows of the same host name, as the
// last line. A missing file is created with kSSHConfigHeader; an existing one
// must have a header line, and is replaced atomically and never from a
// partial read. An instance without an address gets no row: ssh would reject
// the whole file.
Status SSHConfigGenerate(const config::ZunConf& zun, incus::Client& client, const std::string& project);

// The new content of an SSH host list: the header, the rows whose second
// field is not the host name of `row`, then `row`. Fails when there is no
// header line.
Result<std::string> ReplaceSSHConfigRow(std::string_view content, const std::string& row);

}  // namespace zun::project
