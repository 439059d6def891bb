// Register access for the engine's blocks: the two mapped regions and the counted polls.
#include "app/vaultcore/crypto/sss/sss_io.h"

#include <velka/mmio.h>
#include <velka/types.h>

namespace {

// Both bases are zero until sss_io_attach runs; an access before that would go to an address near
// zero instead of the engine.
uintptr_t engine_base = 0;  // I/O region 24
uintptr_t km_ctx_base = 0;  // I/O region 25

}  // namespace

void sss_io_attach(uintptr_t engine, uintptr_t km_ctx) {
    engine_base = engine;
    km_ctx_base = km_ctx;
}

// The offset counts bytes from the start of the window, not words, and must stay inside the mapped
// 64 KB.
uint32_t sss_read(uint32_t offset) {
    return mmio_read32(engine_base + offset);
}

void sss_write(uint32_t offset, uint32_t value) {
    mmio_write32(engine_base + offset, value);
}

void sss_setbits(uint32_t offset, uint32_t bits) {
    mmio_setbits32(engine_base + offset, bits);
}

void sss_clrbits(uint32_t offset, uint32_t bits) {
    mmio_clrbits32(engine_base + offset, bits);
}

uint32_t sss_km_ctx_read(uint32_t offset) {
    return mmio_read32(km_ctx_base + offset);
}

namespace {

// With mask 0x6 and a register value of 0x2, any_set holds, while all_set and all_clear do not.
enum class poll_until { any_set, all_set, all_clear };

// The budget counts register reads, not time, so the real wait depends on how fast the reads are.
// With a budget of 0 the register is never read, and the result is ERR_TIME_LIMIT with *last set
// to 0.
int sss_poll(uint32_t offset, uint32_t mask, poll_until until, uint32_t budget, uint32_t *last) {
    uint32_t value = 0;
    for (uint32_t left = budget; left > 0; left--) {
        value = sss_read(offset);
        bool done = false;
        switch (until) {
            case poll_until::any_set:
                done = (value & mask) != 0;
                break;
            case poll_until::all_set:
                done = (value & mask) == mask;
                break;
            case poll_until::all_clear:
                done = (value & mask) == 0;
                break;
        }
        if (done) {
            if (last) {
                *last = value;
            }
            return 0;
        }
    }
    // The last value is handed over on a timeout too, so the caller can log or inspect the state
    // the register was stuck in.
    if (last) {
        *last = value;
    }
    return ERR_TIME_LIMIT;
}

}  // namespace

int sss_poll_any(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last) {
    return sss_poll(offset, mask, poll_until::any_set, budget, last);
}

int sss_poll_all(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last) {
    return sss_poll(offset, mask, poll_until::all_set, budget, last);
}

int sss_poll_clear(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last) {
    return sss_poll(offset, mask, poll_until::all_clear, budget, last);
}
