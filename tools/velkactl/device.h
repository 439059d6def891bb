// velkactl's link to a running device, for every command: the run directory, the
// kernel's status record, and joining as a client identity. Each prints its own error
// on inv.err.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/client/client.h"
#include "tools/velkactl/command.h"

namespace velkactl {

// velka-sim's run directory for the default board.
std::string default_run_dir();

// The kernel's status record; nullopt (after an error line) when no device answers.
std::optional<nlohmann::json> device_status(Invocation &inv);

// Joins the device as a client identity of the board; null after an error line.
std::unique_ptr<simclient::Client> join_as(Invocation &inv, const std::string &identity);

// Takes the "--as ID" option every client command needs; nullopt after a usage error
// (*status set to the exit status).
std::optional<std::string> take_identity(Invocation &inv, int *status);

}  // namespace velkactl
