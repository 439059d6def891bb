// Overwrites key material with zeros in a way the compiler may not drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static inline void secure_wipe(void *buf, size_t len) {
    memset(buf, 0, len);
    // Tells the compiler that the zeros are read, so that it can't drop the memset as a
    // store to memory that dies; one memset instead of a store per byte.
    __asm__ __volatile__("" : : "r"(buf) : "memory");
}
