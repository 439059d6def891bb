/*
 * Takes its result from a(), which is why it includes loop/a.h.
 */
#include "loop/b.h"

#include "loop/a.h"

int b(void) {
    return a();
}
