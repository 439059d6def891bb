// The OTP controller driver against the OTP controller model.
#include <gtest/gtest.h>

#include "app/fusewarden/otp_mgr/dev/otp_dev_ops.h"
#include "app/fusewarden/otp_mgr/dev/otp_regs.h"
#include "app/fusewarden/otp_mgr/otp_codes.h"
#include "tests/fusewarden/otp_fixture.h"

namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

class OtpHwTest : public OtpFixture {};

// Catches a reordered or missing step of the read sequence (opening, command, closing).
TEST_F(OtpHwTest, ReadWordRegisterSequence) {
    fuse_word(0x2400, 0x12345678);
    clear_log();
    uint32_t out = 0;
    ASSERT_EQ(otp_hw_ops.otp_read_words(0x2400, &out, 1), OTP_OK);
    EXPECT_EQ(out, 0x12345678u);
    // With every status bit cleared by read-back, the writes are fixed values.
    const Writes expected = {
        {OTP_REG_CMD, 0},       {OTP_REG_STATUS, 0}, {OTP_REG_CMD, 1},    {OTP_REG_STATUS, 1},
        {OTP_REG_ADDR, 0x2400}, {OTP_REG_CMD, 2},    {OTP_REG_STATUS, 2}, {OTP_REG_CMD, 0},
        {OTP_REG_STATUS, 0},    {OTP_REG_CMD, 8},    {OTP_REG_STATUS, 8},
    };
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(model->protocol_errors(), 0u);
}

// Catches the driver reading the wrong data register for a block.
TEST_F(OtpHwTest, ReadDataRegisterByBlock) {
    const uint32_t words[] = {0x0,    0x400,  0x800,  0xc00,  0x1c00, 0x2400,
                              0x2c00, 0x3000, 0x3c00, 0x7c00, 0x6000};
    for (uint32_t addr : words) {
        fuse_word(addr, 0xa5000000u | addr);
    }
    for (uint32_t addr : words) {
        uint32_t out = 0;
        ASSERT_EQ(otp_hw_ops.otp_read_words(addr, &out, 1), OTP_OK) << hex(addr);
        EXPECT_EQ(out, 0xa5000000u | addr) << hex(addr);
    }
}

// Catches a refusal that still touches the controller, or a wrong refusal code.
TEST_F(OtpHwTest, RefusalsTouchNoRegister) {
    uint32_t out = 0;
    uint32_t data[1] = {1};
    struct Case {
        const char *what;
        int rc;
        int expected;
    };
    const Case cases[] = {
        {"read_bit 0x4001", otp_hw_ops.otp_read_bit(0x4001, &out), OTP_ERR_INVALID_ACCESS},
        {"read_bit 0x5fff", otp_hw_ops.otp_read_bit(0x5fff, &out), OTP_ERR_INVALID_ACCESS},
        {"read_bit null", otp_hw_ops.otp_read_bit(0x20, nullptr), OTP_ERR_NULL_POINTER},
        {"read_words 0x21", otp_hw_ops.otp_read_words(0x21, &out, 1), OTP_ERR_INVALID_ADDRESS},
        {"read_words 0x8000", otp_hw_ops.otp_read_words(0x8000, &out, 1), OTP_ERR_INVALID_ACCESS},
        {"read_words null", otp_hw_ops.otp_read_words(0x0, nullptr, 1), OTP_ERR_NULL_POINTER},
        {"read_words count 0", otp_hw_ops.otp_read_words(0x21, &out, 0), OTP_OK},
        {"program_bit 0x4000", otp_hw_ops.otp_program_bit(0x4000), OTP_ERR_INVALID_ACCESS},
        {"program_bit 0x8000", otp_hw_ops.otp_program_bit(0x8000), OTP_ERR_INVALID_ACCESS},
        {"program_bits 0xc81", otp_hw_ops.otp_program_bits(0xc81, data, 1),
         OTP_ERR_INVALID_ADDRESS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, c.expected) << c.what;
    }
    EXPECT_TRUE(model->access_log().empty());
    EXPECT_TRUE(programmed().empty());
}

// Catches missing copy, block-control or once-per-boot 0x1c40/0x1c41 extras.
TEST_F(OtpHwTest, ProgramBitExtrasInBlockNine) {
    ASSERT_EQ(otp_hw_ops.otp_program_bit(0x2401), OTP_OK);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x2401, 0x2601, 0x67c, 0x67d, 0x1c40, 0x1c41}));
    EXPECT_TRUE(otp_1c40_pair_done);
    // The block control word now has bit 28, the pair is done: only the bit and its copy.
    ASSERT_EQ(otp_hw_ops.otp_program_bit(0x2402), OTP_OK);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x2401, 0x2601, 0x67c, 0x67d, 0x1c40, 0x1c41,
                                                   0x2402, 0x2602}));
}

// Catches the once-per-boot mark being set before bit 0x1c40 is programmed: a failed 0x1c40
// leaves the mark clear, so the next extra-carrying bit programs the pair again.
TEST_F(OtpHwTest, FailedPairBitLeavesMarkClear) {
    // Bit 0x1c40 alone cannot be made durable.
    model->fuses().set_append_hook([](int, uint64_t, const uint8_t *record, size_t,
                                      void *) { return (record[0] | record[1] << 8) != 0x1c40; },
                                   nullptr);
    EXPECT_EQ(otp_hw_ops.otp_program_bit(0x2401), OTP_ERR_WRITE_FAIL);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x2401, 0x2601, 0x67c, 0x67d}));
    EXPECT_FALSE(otp_1c40_pair_done);
    model->fuses().set_append_hook(nullptr, nullptr);
    ASSERT_EQ(otp_hw_ops.otp_program_bit(0x2402), OTP_OK);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x2401, 0x2601, 0x67c, 0x67d, 0x2402, 0x2602,
                                                   0x1c40, 0x1c41}));
    EXPECT_TRUE(otp_1c40_pair_done);
}

// Catches a driver that programs bit 29 although the control word was not empty.
TEST_F(OtpHwTest, ProgramBitControlWordNotEmpty) {
    fuse({0x5e0 + 3});  // block 7's control word: bit 3 set, bits 28 and 29 clear
    otp_1c40_pair_done = true;
    ASSERT_EQ(otp_hw_ops.otp_program_bit(0x1c05), OTP_OK);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x1c05, 0x1e05, 0x5fc}));
}

// Catches the state words being ignored.
TEST_F(OtpHwTest, StateWordsSkipExtras) {
    ASSERT_TRUE(model->set_fault("state_word", 0x4));
    ASSERT_EQ(otp_hw_ops.otp_program_bit(0x3010), OTP_OK);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x3010, 0x3210}));
    EXPECT_FALSE(otp_1c40_pair_done);

    ASSERT_TRUE(model->set_fault("state_word", 0));
    ASSERT_TRUE(model->set_fault("state2_word", 0x1));
    ASSERT_EQ(otp_hw_ops.otp_program_bit(0x3011), OTP_OK);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x3010, 0x3210, 0x3011, 0x3211, 0x73c, 0x73d}));
    EXPECT_TRUE(otp_1c40_pair_done);
}

// Catches extras applied outside blocks 7, 9, 12 and 31.
TEST_F(OtpHwTest, ProgramBitPlainBlock) {
    ASSERT_EQ(otp_hw_ops.otp_program_bit(0xc42), OTP_OK);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0xc42}));
}

// Catches wrong bit order or stray bits in a multi-word program.
TEST_F(OtpHwTest, ProgramBitsAscendingOnlyOnes) {
    const uint32_t zeros[4] = {};
    ASSERT_EQ(otp_hw_ops.otp_program_bits(0xc80, zeros, 4), OTP_OK);
    EXPECT_TRUE(programmed().empty());
    const uint32_t data[4] = {0x5, 0, 0, 0x80000000u};
    ASSERT_EQ(otp_hw_ops.otp_program_bits(0xc80, data, 4), OTP_OK);
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{0xc80, 0xc82, 0xcff}));
}

// Catches a wrong status-bit priority or a closing sequence skipped after an error.
TEST_F(OtpHwTest, StatusErrorsToCodes) {
    struct Case {
        const char *phase;
        uint32_t bits;
        int expected;
    };
    const Case cases[] = {
        {"program", 0x20 | 0x80, OTP_ERR_SECURE_FAIL}, {"program", 0x20, OTP_ERR_WRITE_FAIL},
        {"program", 0x40, OTP_ERR_LOCK_WRITE_FAIL},    {"program", 0x100, OTP_ERR_WRITE_LOCK},
        {"program", 0x20 | 0x40, OTP_ERR_WRITE_FAIL},  {"read", 0x80, OTP_ERR_SECURE_FAIL},
    };
    for (const Case &c : cases) {
        boot(sim::otp::FuseImage{});
        ASSERT_TRUE(model->set_fault(std::string(c.phase) + "_error_bits", c.bits));
        uint32_t out = 0;
        int rc = std::string(c.phase) == "read" ? otp_hw_ops.otp_read_words(0xc00, &out, 1)
                                                : otp_hw_ops.otp_program_bit(0xc42);
        EXPECT_EQ(rc, c.expected) << c.phase << " " << hex(c.bits);
        const Writes w = writes();
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[w.size() - 2], std::make_pair(OTP_REG_CMD, OTP_CMD_CLOSE)) << hex(c.bits);
        EXPECT_TRUE(programmed().empty());
    }
}

// Catches a program reported failed whose bit was applied anyway being hidden from callers.
TEST_F(OtpHwTest, AppliedButReportedFailed) {
    ASSERT_TRUE(model->set_fault("program_error_bits", 0x20));
    ASSERT_TRUE(model->set_fault("program_applied_but_failed", true));
    EXPECT_EQ(otp_hw_ops.otp_program_bit(0xc42), OTP_ERR_WRITE_FAIL);
    EXPECT_TRUE(model->fuses().bit(0xc42));
}

// Catches a bit reported done although it never became durable (a failed write or sync).
TEST_F(OtpHwTest, NotDurableIsReportedFailed) {
    model->fuses().set_append_hook(
        [](int, uint64_t, const uint8_t *, size_t, void *) { return false; }, nullptr);
    EXPECT_EQ(otp_hw_ops.otp_program_bit(0xc42), OTP_ERR_WRITE_FAIL);
    EXPECT_FALSE(model->fuses().bit(0xc42));
}

// Catches an off-by-one poll budget: the done bit on read 10001 still counts, 10002 times out;
// the opening and closing waits ignore a timeout.
TEST_F(OtpHwTest, PollBoundaries) {
    struct Case {
        const char *fault;
        uint32_t on_read;
        int read_rc;
        int program_rc;
    };
    const Case cases[] = {
        {"read_done_on_read", 10001, OTP_OK, OTP_OK},
        {"read_done_on_read", 10002, OTP_ERR_TIMEOUT, OTP_OK},
        {"read_done_on_read", 0, OTP_ERR_TIMEOUT, OTP_OK},
        {"program_done_on_read", 10001, OTP_OK, OTP_OK},
        {"program_done_on_read", 10002, OTP_OK, OTP_ERR_TIMEOUT},
        {"program_done_on_read", 0, OTP_OK, OTP_ERR_TIMEOUT},
        {"open_done_on_read", 0, OTP_OK, OTP_OK},
        {"close_done_on_read", 0, OTP_OK, OTP_OK},
    };
    for (const Case &c : cases) {
        boot(sim::otp::FuseImage{});
        fuse_word(0xc00, 0x77);
        ASSERT_TRUE(model->set_fault(c.fault, c.on_read));
        uint32_t out = 0;
        EXPECT_EQ(otp_hw_ops.otp_read_words(0xc00, &out, 1), c.read_rc) << c.fault << c.on_read;
        if (c.read_rc == OTP_OK) {
            EXPECT_EQ(out, 0x77u);
        }
        EXPECT_EQ(otp_hw_ops.otp_program_bit(0xc42), c.program_rc) << c.fault << c.on_read;
    }
}

// Catches the read-only variant writing the controller or failing to read through it.
TEST_F(OtpHwTest, ReadOnlyVariant) {
    fuse_word(0x2400, 0xf0);
    clear_log();
    const uint32_t data[2] = {0xffffffffu, 1};
    EXPECT_EQ(otp_ro_ops.otp_program_bit(0x2401), OTP_OK);
    EXPECT_EQ(otp_ro_ops.otp_program_bits(0xc80, data, 2), OTP_OK);
    EXPECT_TRUE(model->access_log().empty());
    uint32_t out = 0;
    EXPECT_EQ(otp_ro_ops.otp_read_words(0x2400, &out, 1), OTP_OK);
    EXPECT_EQ(out, 0xf0u);
    EXPECT_EQ(otp_ro_ops.otp_read_bit(0x2404, &out), OTP_OK);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(otp_ro_ops.otp_read_bit(0x4001, &out), OTP_ERR_INVALID_ACCESS);
    EXPECT_TRUE(programmed().empty());
}

}  // namespace
