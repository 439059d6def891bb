// Velka clock.
#pragma once

#include <velka/types.h>

// Monotonic time in nanoseconds of clock 0.
int velka_gettime(uint32_t clock_id, uint32_t flags, int64_t *out_ns);
