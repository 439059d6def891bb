/*
 * Takes its result from b(), which is why it includes loop/b.h.
 */
#include "loop/a.h"

#include "loop/b.h"

int a(void) {
    return b();
}
