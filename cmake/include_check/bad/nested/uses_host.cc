// Fixture of the include check: every include here must be reported.
#include <cstdint>
#include <sys/mman.h>
#include "platform/host/host_regions.h"
#include "../../sim/devices/device_model.h"
#include <unistd.h>
