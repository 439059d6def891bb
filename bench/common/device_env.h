// Where a benchmark that boots a device finds velka-sim and the programs: beside its own
// binary (VELKA_BIN_DIR), and the boards under the working directory (VELKA_SOURCE_DIR),
// unless the environment already names them.
#pragma once

#include <cstdlib>
#include <string>

namespace bench {

inline void use_binaries_beside(const char *argv0) {
    if (!getenv("VELKA_BIN_DIR")) {
        std::string self = argv0;
        setenv("VELKA_BIN_DIR", self.substr(0, self.find_last_of('/')).c_str(), 1);
    }
    setenv("VELKA_SOURCE_DIR", ".", 0);
}

}  // namespace bench
