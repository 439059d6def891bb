// Overwrites key material with zeros in a way the compiler may not drop.
#pragma once

#include <cstddef>
#include <cstdint>

static inline void secure_wipe(void *buf, size_t len) {
    volatile uint8_t *p = static_cast<volatile uint8_t *>(buf);
    for (size_t i = 0; i < len; i++) {
        p[i] = 0;
    }
}
