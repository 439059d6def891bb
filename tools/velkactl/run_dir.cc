#include "tools/velkactl/run_dir.h"

#include <cstdlib>

#include "sim/kernel/dirs.h"

namespace velkactl {

std::string default_run_dir() {
    return sim::default_run_dir("default");
}

std::string resolve_run_dir(const std::optional<std::string> &from_command_line) {
    if (from_command_line) {
        return *from_command_line;
    }
    const char *env = std::getenv("VELKA_RUN_DIR");
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    return default_run_dir();
}

}  // namespace velkactl
