// Fixture of the layer check: a unit test beside program code may use the test helpers.
#include "tests/qrv/qrv_port_fake.h"
