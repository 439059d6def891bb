#include "tools/velkactl/device.h"

#include <cstdlib>

namespace velkactl {

std::string default_run_dir() {
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    return std::string(xdg != nullptr && xdg[0] != '\0' ? xdg : "/tmp") + "/velka/default";
}

}  // namespace velkactl
