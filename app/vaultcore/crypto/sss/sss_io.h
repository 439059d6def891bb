// Register access to the SSS engine for the driver's own blocks (the AES unit, the key
// manager, the public-key engine): word reads and writes into the register window, the
// key-manager context region, and counted polls with their read budgets. A block includes
// this header, sss_regs.h for its registers and sss_key_types.h, never sss_driver.h: that
// is the face the services see, and it calls into the blocks.
#pragma once

#include <cstdint>

#include "app/vaultcore/crypto/sss/sss_key_types.h"
#include "app/vaultcore/crypto/sss/sss_regs.h"

// Read budgets of the engine's waits.
#define SSS_KM_POLL_BUDGET 16777215u
#define SSS_AES_DMA_POLL_BUDGET 1048575u

// Takes the mapped register window (I/O region 24) and key-manager context region (I/O
// region 25); sss_init calls it once both are mapped.
void sss_io_attach(uintptr_t engine, uintptr_t km_ctx);

uint32_t sss_read(uint32_t offset);
void sss_write(uint32_t offset, uint32_t value);
void sss_setbits(uint32_t offset, uint32_t bits);
void sss_clrbits(uint32_t offset, uint32_t bits);
// A word of the key-manager context region (I/O region 25).
uint32_t sss_km_ctx_read(uint32_t offset);

// Counted polls of one register: at most budget reads. Each returns 0 once the condition
// holds or ERR_TIME_LIMIT when the reads run out; *last (may be null) gets the last value.
int sss_poll_any(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last);
int sss_poll_all(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last);
int sss_poll_clear(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last);
