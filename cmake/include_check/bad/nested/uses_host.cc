// Fixture of the include check: every include here must be reported.
// clang-format off
#include <cstdint>
#include <sys/mman.h>
#include "platform/host/host_regions.h"
#include "../../sim/devices/device_model.h"
#include <unistd.h>
