// Runs velkactl's command line inside the test process, with the commands the test links
// (tools/velkactl/cmd_*.cc), against a booted test device.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/velkactl/command.h"

namespace velka_test {

// The exit status; stdout then stderr in *out.
inline int velkactl_in_process(const std::string &run_dir, std::vector<std::string> args,
                               std::string *out) {
    args.insert(args.begin(), {"--run-dir", run_dir});
    std::ostringstream o, e;
    int rc = velkactl::run_cli(args, o, e);
    *out = o.str() + e.str();
    return rc;
}

}  // namespace velka_test
