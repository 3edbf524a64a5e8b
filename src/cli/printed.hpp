#pragma once

// The command layer's side of the application layer: its progress shown in
// the shared styles, on standard error.

#include <string_view>

#include "config/zunconf.hpp"
#include "incus/instance.hpp"
#include "project/progress.hpp"

namespace zun::cli {

// Shows each line in its style: Step, SubStep, Info or Warning; a Wait as a
// line that counts its seconds on a terminal (ui::ElapsedLine).
project::Progress PrintedProgress();

// A client for a command's requests. Warns "Unsupported incus type" when the
// type is neither "unix" nor "http" (the client then speaks HTTP to the URL).
incus::Client NewIncusClient(const config::ZunIncus& incus);

// Changes the state with the bound of $ZUN_WAIT_TIMEOUT, its progress shown.
Status SetInstanceState(incus::Client& client, incus::Instance& instance, std::string_view action,
                        incus::Shutdown shutdown = incus::Shutdown::Clean);

}  // namespace zun::cli
