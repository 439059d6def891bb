// Fixture of the include-cycle check: a module that includes no other module, so the check
// has nothing to look at.
#include <stdint.h>

int alone(void) {
    return 0;
}
