// velkactl's link to a running device.
#pragma once

#include <string>

namespace velkactl {

// velka-sim's run directory for the default board.
std::string default_run_dir();

}  // namespace velkactl
