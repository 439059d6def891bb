// How velka-sim runs a device: shared by the kernel's entry point and its state.
#pragma once

#include <string>

namespace sim {

struct KernelOptions {
    std::string run_dir;
    std::string state_dir;
    bool quiet = false;  // don't echo program output on our stderr
    int ready_fd = -1;   // written "ready\n" and closed once every program is launched
};

}  // namespace sim
