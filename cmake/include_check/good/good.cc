// Fixture of the include check: nothing here may be reported.
#include <velka/ipc.h>

#include <cstdint>
#include <cstring>
#include "lib/cdt/cdt.h"
#include "simple/sim_like_name.h"
