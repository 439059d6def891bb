// In-process OTP controller model behind region 23 and AP SRAM behind region 24, for tests
// of the driver, the OTP logic and the OTP manager methods.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/otp/otp_model.h"

class OtpFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Rebuilds the model from a fresh image (in memory, nothing persists).
    void boot(const sim::otp::FuseImage &image);
    // Sets bits through the backdoor and reloads the shadows, as a fused device would be.
    void fuse(std::initializer_list<uint32_t> bits);
    void fuse_word(uint32_t word_addr, uint32_t value);
    void ap_sram_write32(uint32_t offset, uint32_t value);
    void ap_sram_write8(uint32_t offset, uint8_t value);
    // Makes the device secure-booted with cm status bit 3 set (anti-rollback commits act).
    void provisioned_secure_device();

    // Bits programmed through the controller since the last clear.
    std::vector<uint32_t> programmed() const {
        return model->programmed();
    }
    // The register writes of the access log, as {offset, value}.
    std::vector<std::pair<uint32_t, uint32_t>> writes() const;
    void clear_log() {
        model->clear_log();
    }

    std::shared_ptr<sim::otp::OtpModel> model;
};

std::string hex(uint32_t v);
