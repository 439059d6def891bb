// The host kernel: boots one simulated device from a board and runs it until stopped.
// It owns the port registry, channel creation, identities, program launch and log capture;
// channel traffic goes straight between the processes.
#pragma once

#include "sim/kernel/board.h"
#include "sim/kernel/kernel_options.h"

namespace sim {

// Runs the device in the foreground; returns the process exit status.
int run_kernel(const Board &board, const KernelOptions &opts);

}  // namespace sim
