// Where velkactl finds the device.
#pragma once

#include <optional>
#include <string>

namespace velkactl {

// velka-sim's run directory for the default board.
std::string default_run_dir();
// --run-dir when given, else $VELKA_RUN_DIR, else velka-sim's default run directory.
std::string resolve_run_dir(const std::optional<std::string> &from_command_line);

}  // namespace velkactl
