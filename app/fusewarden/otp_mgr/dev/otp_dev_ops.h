// The table of OTP operations the OTP logic and the OTP manager methods go through: the
// controller driver (otp_hw_ops) or its read-only variant (otp_ro_ops).
#pragma once

#include <cstdint>

struct otp_dev_ops {
    int (*otp_read_bit)(uint32_t bit_addr, uint32_t *out);
    int (*otp_read_words)(uint32_t bit_addr, uint32_t *out, uint32_t count);
    int (*otp_program_bit)(uint32_t bit_addr);
    int (*otp_program_bits)(uint32_t bit_addr, const uint32_t *data, uint32_t count);
};

extern const otp_dev_ops otp_hw_ops;
extern const otp_dev_ops otp_ro_ops;

// Address of the controller's register window (region 23), set at start-up.
extern void *otp_sfr_vaddr;

// One 32-bit controller register at a byte offset of that window.
uint32_t otp_sfr_read(uint32_t offset);
void otp_sfr_write(uint32_t offset, uint32_t value);

// Set once bits 0x1c40 and 0x1c41 were handled in this run; never cleared by the program.
extern bool otp_1c40_pair_done;

// Internal steps of the controller driver, exposed for the read-only variant and tests.
int otp_hw_read_word(uint32_t bit_addr, uint32_t *out);
int otp_hw_program_single(uint32_t bit_addr);
