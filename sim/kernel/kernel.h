// The host kernel: boots one simulated device from a board and runs it until stopped.
// It owns the port registry, channel creation, identities, program launch and log capture;
// channel traffic goes straight between the processes.
#pragma once

#include <string>

#include "sim/kernel/board.h"

namespace sim {

struct KernelOptions {
    std::string run_dir;
    std::string state_dir;
    bool quiet = false;  // don't echo program output on our stderr
    int ready_fd = -1;   // written "ready\n" and closed once every program is launched
};

// Runs the device in the foreground; returns the process exit status.
int run_kernel(const Board &board, const KernelOptions &opts);

}  // namespace sim
