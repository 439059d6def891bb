// velkactl: talks to a running simulated device. The commands are in cmd_*.cc.
#include <iostream>
#include <string>
#include <vector>

#include "tools/velkactl/command.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return velkactl::run_cli(args, std::cout, std::cerr);
}
