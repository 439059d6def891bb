// Client of the hardware random-number service "com.corvale.velka.hwrng".
// Wire: request one u32 byte count; replies are raw bytes until the count is met.
#pragma once

#include <velka/types.h>

// Fills buf with len random bytes: 0 or a negative status.
int hwrng_read_bytes(void *buf, size_t len);
