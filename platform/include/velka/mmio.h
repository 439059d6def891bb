// Register access. Drivers touch hardware only through these calls, address first.
#pragma once

#include <velka/types.h>

uint32_t mmio_read32(uintptr_t addr);
void mmio_write32(uintptr_t addr, uint32_t value);

static inline void mmio_setbits32(uintptr_t addr, uint32_t bits) {
    mmio_write32(addr, mmio_read32(addr) | bits);
}

static inline void mmio_clrbits32(uintptr_t addr, uint32_t bits) {
    mmio_write32(addr, mmio_read32(addr) & ~bits);
}
