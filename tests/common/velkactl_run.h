// Runs velkactl against a booted test device, as a user would from a shell.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/client/test_device.h"

namespace velka_test {

struct CliRun {
    int status;       // the exit status, -1 when velkactl did not exit normally
    std::string out;  // stdout and stderr together
};

// args go to the shell as they are: the caller quotes them.
inline CliRun velkactl(const simclient::TestDevice &dev, const std::string &args) {
    std::string cmd =
        simclient::bin_dir() + "/velkactl --run-dir " + dev.run_dir() + " " + args + " 2>&1";
    CliRun run{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) {
        run.out += buf;
    }
    int st = p != nullptr ? pclose(p) : -1;
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return run;
}

}  // namespace velka_test
