// OTP controller driver: reads words and bits of the one-time-programmable array and
// programs single bits through the controller's command, address and status registers.
// Every operation is one complete opening, command, closing sequence; waits are counted
// polls of the status register.
#include "app/fusewarden/otp_mgr/dev/otp_dev_ops.h"

#include <velka/mmio.h>

#include "app/fusewarden/otp_mgr/dev/otp_regs.h"
#include "app/fusewarden/otp_mgr/otp_codes.h"

void *otp_sfr_vaddr = nullptr;
bool otp_1c40_pair_done = false;

uint32_t otp_sfr_read(uint32_t offset) {
    return mmio_read32(reinterpret_cast<uintptr_t>(otp_sfr_vaddr) + offset);
}

void otp_sfr_write(uint32_t offset, uint32_t value) {
    mmio_write32(reinterpret_cast<uintptr_t>(otp_sfr_vaddr) + offset, value);
}

namespace {

// Write-1-to-clear: writing back what was read clears every pending bit.
void clear_status_bits(uint32_t bits) {
    otp_sfr_write(OTP_REG_STATUS, otp_sfr_read(OTP_REG_STATUS) | bits);
}

void clear_all_status() {
    otp_sfr_write(OTP_REG_STATUS, otp_sfr_read(OTP_REG_STATUS));
}

// Polls until one of the bits shows; the opening and closing waits ignore a timeout.
void wait_any_status(uint32_t bits) {
    for (uint32_t i = 0; i < OTP_POLL_READS; ++i) {
        if (otp_sfr_read(OTP_REG_STATUS) & bits) {
            return;
        }
    }
}

void controller_open() {
    otp_sfr_write(OTP_REG_CMD, OTP_CMD_IDLE);
    clear_all_status();
    otp_sfr_write(OTP_REG_CMD, OTP_CMD_OPEN);
    wait_any_status(OTP_ST_SECURE_FAIL | OTP_ST_OPEN_DONE);
}

void controller_close(uint32_t command_done_bit) {
    clear_status_bits(command_done_bit);
    otp_sfr_write(OTP_REG_CMD, OTP_CMD_IDLE);
    clear_all_status();
    otp_sfr_write(OTP_REG_CMD, OTP_CMD_CLOSE);
    wait_any_status(OTP_ST_SECURE_FAIL | OTP_ST_CLOSE_DONE);
    clear_status_bits(OTP_ST_CLOSE_DONE);
}

int wait_read_done() {
    for (uint32_t i = 0; i < OTP_POLL_READS; ++i) {
        uint32_t status = otp_sfr_read(OTP_REG_STATUS);
        if (status & OTP_ST_SECURE_FAIL) {
            return OTP_ERR_SECURE_FAIL;
        }
        if (status & OTP_ST_READ_DONE) {
            return OTP_OK;
        }
    }
    return OTP_ERR_TIMEOUT;
}

// The status bits of a program command, in the order they are tested.
struct program_status_code {
    uint32_t bit;
    int code;
};

constexpr program_status_code kProgramStatusCodes[] = {
    {OTP_ST_SECURE_FAIL, OTP_ERR_SECURE_FAIL},
    {OTP_ST_PROGRAM_FAIL, OTP_ERR_WRITE_FAIL},
    {OTP_ST_LOCK_WRITE_FAIL, OTP_ERR_LOCK_WRITE_FAIL},
    {OTP_ST_WRITE_LOCKED, OTP_ERR_WRITE_LOCK},
    {OTP_ST_PROGRAM_DONE, OTP_OK},
};

int wait_program_done() {
    for (uint32_t i = 0; i < OTP_POLL_READS; ++i) {
        uint32_t status = otp_sfr_read(OTP_REG_STATUS);
        for (const program_status_code &c : kProgramStatusCodes) {
            if (status & c.bit) {
                return c.code;
            }
        }
    }
    return OTP_ERR_TIMEOUT;
}

bool is_hidden(uint32_t bit_addr) {
    return bit_addr >= OTP_HIDDEN_FIRST && bit_addr < OTP_HIDDEN_END;
}

uint32_t block_of(uint32_t bit_addr) {
    return bit_addr / OTP_BLOCK_BITS;
}

uint32_t read_data_register(uint32_t block) {
    return (OTP_RDATA_A_BLOCKS >> block) & 1u ? OTP_REG_RDATA_A : OTP_REG_RDATA_B;
}

// Blocks 7, 9, 12 and 31 keep a copy of each bit and a block control word.
bool has_copy(uint32_t block) {
    return block == 7 || block == 9 || block == 12 || block == 31;
}

uint32_t block_control_word(uint32_t block) {
    return 0x420u + 64u * block;
}

int mark_block_control(uint32_t block) {
    uint32_t word_addr = block_control_word(block);
    uint32_t word = 0;
    int rc = otp_hw_read_word(word_addr, &word);
    if (rc != OTP_OK) {
        return rc;
    }
    constexpr uint32_t kBit28 = 1u << 28;
    constexpr uint32_t kBit29 = 1u << 29;
    if (word & (kBit28 | kBit29)) {
        return OTP_OK;
    }
    rc = otp_hw_program_single(word_addr + 28);
    if (rc != OTP_OK || word != 0) {
        return rc;
    }
    return otp_hw_program_single(word_addr + 29);
}

int mark_1c40_pair_once() {
    if (otp_1c40_pair_done) {
        return OTP_OK;
    }
    if (otp_sfr_read(OTP_REG_STATE2) & OTP_STATE2_SKIP_1C40_PAIR) {
        otp_1c40_pair_done = true;
        return OTP_OK;
    }
    int rc = otp_hw_program_single(OTP_PAIR_BIT_A);
    if (rc != OTP_OK) {
        return rc;
    }
    otp_1c40_pair_done = true;
    return otp_hw_program_single(OTP_PAIR_BIT_B);
}

int hw_read_bit(uint32_t bit_addr, uint32_t *out) {
    if (out == nullptr) {
        return OTP_ERR_NULL_POINTER;
    }
    uint32_t word = 0;
    int rc = otp_hw_read_word(bit_addr & ~(OTP_WORD_BITS - 1), &word);
    if (rc == OTP_OK) {
        *out = (word >> (bit_addr % OTP_WORD_BITS)) & 1u;
    }
    return rc;
}

int hw_read_words(uint32_t bit_addr, uint32_t *out, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        int rc = otp_hw_read_word(bit_addr + OTP_WORD_BITS * i, out == nullptr ? nullptr : out + i);
        if (rc != OTP_OK) {
            return rc;
        }
    }
    return OTP_OK;
}

int hw_program_bit(uint32_t bit_addr) {
    int rc = otp_hw_program_single(bit_addr);
    if (rc != OTP_OK) {
        return rc;
    }
    uint32_t block = block_of(bit_addr);
    if (!has_copy(block)) {
        return OTP_OK;
    }
    rc = otp_hw_program_single(bit_addr + OTP_COPY_OFFSET);
    if (rc != OTP_OK) {
        return rc;
    }
    if (otp_sfr_read(OTP_REG_STATE) & OTP_STATE_SKIP_BLOCK_CTRL) {
        return OTP_OK;
    }
    rc = mark_block_control(block);
    if (rc != OTP_OK) {
        return rc;
    }
    return mark_1c40_pair_once();
}

int hw_program_bits(uint32_t bit_addr, const uint32_t *data, uint32_t count) {
    if (bit_addr % OTP_WORD_BITS != 0) {
        return OTP_ERR_INVALID_ADDRESS;
    }
    if (data == nullptr && count != 0) {
        return OTP_ERR_NULL_POINTER;
    }
    for (uint32_t w = 0; w < count; ++w) {
        for (uint32_t b = 0; b < OTP_WORD_BITS; ++b) {
            if ((data[w] >> b) & 1u) {
                int rc = hw_program_bit(bit_addr + OTP_WORD_BITS * w + b);
                if (rc != OTP_OK) {
                    return rc;
                }
            }
        }
    }
    return OTP_OK;
}

}  // namespace

int otp_hw_read_word(uint32_t bit_addr, uint32_t *out) {
    if (out == nullptr) {
        return OTP_ERR_NULL_POINTER;
    }
    if (bit_addr % OTP_WORD_BITS != 0) {
        return OTP_ERR_INVALID_ADDRESS;
    }
    if (bit_addr >= OTP_BITS || is_hidden(bit_addr)) {
        return OTP_ERR_INVALID_ACCESS;
    }
    controller_open();
    clear_status_bits(OTP_ST_OPEN_DONE);
    otp_sfr_write(OTP_REG_ADDR, bit_addr);
    otp_sfr_write(OTP_REG_CMD, OTP_CMD_READ);
    int rc = wait_read_done();
    if (rc == OTP_OK) {
        *out = otp_sfr_read(read_data_register(block_of(bit_addr)));
    }
    controller_close(OTP_ST_READ_DONE);
    return rc;
}

int otp_hw_program_single(uint32_t bit_addr) {
    if (bit_addr >= OTP_BITS || is_hidden(bit_addr)) {
        return OTP_ERR_INVALID_ACCESS;
    }
    controller_open();
    clear_status_bits(OTP_ST_OPEN_DONE);
    otp_sfr_write(OTP_REG_ADDR, bit_addr | OTP_ADDR_PROGRAM);
    otp_sfr_write(OTP_REG_CMD, OTP_CMD_PROGRAM);
    int rc = wait_program_done();
    controller_close(OTP_ST_PROGRAM_DONE);
    return rc;
}

const otp_dev_ops otp_hw_ops = {
    hw_read_bit,
    hw_read_words,
    hw_program_bit,
    hw_program_bits,
};
