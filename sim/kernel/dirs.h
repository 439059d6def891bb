// Where a device keeps its run directory (sockets, logs) and state directory (persistent
// hardware state). Shared by velka-sim, the client library and velkactl.
#pragma once

#include <string>

namespace sim {

// $XDG_RUNTIME_DIR/velka/<board> or /tmp/velka-<uid>/<board>.
std::string default_run_dir(const std::string &board_name);
// $XDG_STATE_HOME/velka/<board> or ~/.local/state/velka/<board>.
std::string default_state_dir(const std::string &board_name);
// The run dir a tool should use: the explicit one, else $VELKA_RUN_DIR, else the default
// of the named board.
std::string choose_run_dir(const std::string &explicit_dir, const std::string &board_name);

// Creates dir and its missing parents. Every directory it creates is 0700; the last one
// must end up a real directory owned by us and is made 0700. False with *error on failure.
bool make_private_dir(const std::string &dir, std::string *error);

}  // namespace sim
