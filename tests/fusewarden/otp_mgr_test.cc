// The OTP logic through the controller driver against the OTP controller model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <velka/log.h>
#include <velka/types.h>

#include "app/fusewarden/deploy_config.h"
#include "app/fusewarden/otp_mgr/dev/otp_dev_ops.h"
#include "app/fusewarden/otp_mgr/otp_codes.h"
#include "app/fusewarden/otp_mgr/otp_mgr.h"
#include "sim/devices/otp/factory.h"
#include "tests/fusewarden/black_key_bits.h"
#include "tests/fusewarden/otp_fixture.h"

#define LOG_TAG "test"

namespace {

class OtpMgrTest : public OtpFixture {};

// Catches a wrong bit for a version: the bit formula against a direct enumeration
// (version 1..8 in the last byte, bit 0 first; each earlier byte 8 versions higher).
TEST_F(OtpMgrTest, AntirbkBitAddresses) {
    for (uint32_t v = 1; v <= 224; ++v) {
        uint32_t byte_index = 27 - (v - 1) / 8;
        uint32_t expected = 0x2420 + 8 * byte_index + (v - 1) % 8;
        ASSERT_EQ(otp_mgr_antirbk_bit(0x24f8, v), expected) << v;
    }
    for (uint32_t v = 1; v <= 32; ++v) {
        uint32_t expected = 0x3080 + 8 * (3 - (v - 1) / 8) + (v - 1) % 8;
        ASSERT_EQ(otp_mgr_antirbk_bit(0x3098, v), expected) << v;
    }
}

// Catches a wrong committed version: programming version v's bit reads back as v.
TEST_F(OtpMgrTest, CommittedVersionFromShadow) {
    uint8_t shadow[28] = {};
    EXPECT_EQ(otp_mgr_antirbk_committed(shadow, 224), 0u);
    shadow[27] = 0x01;
    EXPECT_EQ(otp_mgr_antirbk_committed(shadow, 224), 1u);
    shadow[26] = 0x80;
    EXPECT_EQ(otp_mgr_antirbk_committed(shadow, 224), 16u);
    shadow[0] = 0x80;
    EXPECT_EQ(otp_mgr_antirbk_committed(shadow, 224), 224u);
    const uint8_t s_ap[4] = {0, 0, 0, 0x01};  // shadow word 0x01000000
    EXPECT_EQ(otp_mgr_antirbk_committed(s_ap, 32), 1u);
}

// Catches a commit that programs the wrong bit, skips the reload or logs the wrong version.
TEST_F(OtpMgrTest, NsApCommitProgramsVersionBit) {
    provisioned_secure_device();
    fuse({otp_mgr_antirbk_bit(0x24f8, 1)});  // committed version 1 (byte 27 = 0x01)
    ap_sram_write32(AP_SRAM_NS_AP_REQUEST, 9);
    testing::internal::CaptureStderr();
    ASSERT_EQ(otp_mgr_write_antirbk_non_secure_ap(), OTP_OK);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(programmed().front(), 0x24f0u);
    EXPECT_NE(log.find("NS_AP committed version: 9"), std::string::npos) << log;
    // The reload made the new version visible.
    uint8_t shadow[28] = {};
    for (int i = 0; i < 28; i += 4) {
        uint32_t w = model->read32(0x8000 + i);
        memcpy(&shadow[i], &w, 4);
    }
    EXPECT_EQ(otp_mgr_antirbk_committed(shadow, 224), 9u);
}

// Catches the early-exit rules of a commit being applied in the wrong order or skipped.
TEST_F(OtpMgrTest, CommitRules) {
    struct Case {
        const char *what;
        bool secure_boot;
        bool provisioned;
        uint32_t request;
        uint8_t no_antirbk;
        int rc;
        bool programs;
        const char *log;
    };
    const Case cases[] = {
        {"secure boot off", false, true, 5, 0, OTP_OK, false, nullptr},
        {"not provisioned", true, false, 5, 0, OTP_OK, false, nullptr},
        {"above max", true, true, 225, 0, OTP_ERR_INVALID_AR_VERSION, false, nullptr},
        {"negative as unsigned", true, true, 0xffffffffu, 0, OTP_ERR_INVALID_AR_VERSION, false,
         nullptr},
        {"equal committed", true, true, 3, 0, OTP_OK, false, nullptr},
        {"no antirbk byte", true, true, 5, 1, OTP_OK, false, nullptr},
        {"zero", true, true, 0, 0, OTP_OK, false, "NS_AP committed version: 0"},
        {"below committed", true, true, 2, 0, OTP_OK, true, "NS_AP committed version: 2"},
        {"max", true, true, 224, 0, OTP_OK, true, "NS_AP committed version: 224"},
    };
    for (const Case &c : cases) {
        boot(sim::otp::FuseImage{});
        if (c.secure_boot) {
            fuse({0x410});
        }
        if (c.provisioned) {
            fuse({0xc43});
        }
        fuse({otp_mgr_antirbk_bit(0x24f8, 3)});
        ap_sram_write32(AP_SRAM_NS_AP_REQUEST, c.request);
        ap_sram_write8(AP_SRAM_NO_ANTIRBK, c.no_antirbk);
        testing::internal::CaptureStderr();
        EXPECT_EQ(otp_mgr_write_antirbk_non_secure_ap(), c.rc) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!programmed().empty(), c.programs) << c.what;
        if (c.log != nullptr) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
        } else {
            EXPECT_EQ(log.find("committed version"), std::string::npos) << c.what;
        }
    }
}

// Catches S_AP reading the wrong AP SRAM word or shadow.
TEST_F(OtpMgrTest, SApCommit) {
    provisioned_secure_device();
    ap_sram_write32(AP_SRAM_S_AP_REQUEST, 32);
    ap_sram_write32(AP_SRAM_NS_AP_REQUEST, 1);
    ASSERT_EQ(otp_mgr_write_antirbk_secure_ap(), OTP_OK);
    EXPECT_EQ(programmed().front(), 0x3080u + 7);
    ap_sram_write32(AP_SRAM_S_AP_REQUEST, 33);
    EXPECT_EQ(otp_mgr_write_antirbk_secure_ap(), OTP_ERR_INVALID_AR_VERSION);
}

// Catches a reload that never finishes being reported as success, and the reload boundary.
TEST_F(OtpMgrTest, ReloadTimeout) {
    ASSERT_TRUE(model->set_fault("reload_done_on_read", 10000));
    EXPECT_EQ(otp_mgr_reload(), OTP_OK);
    ASSERT_TRUE(model->set_fault("reload_done_on_read", 10001));
    EXPECT_EQ(otp_mgr_reload(), OTP_ERR_TIMEOUT);
}

// Catches a missing, reordered or extra bit of the provision-done list.
TEST_F(OtpMgrTest, ProvisionDoneList) {
    otp_1c40_pair_done = true;
    ASSERT_TRUE(model->set_fault("state_word", 0x2));  // no block-control extras
    ASSERT_EQ(otp_mgr_write_fuse_cm_provision_done(), OTP_OK);
    const std::vector<uint32_t> expected = {
        0x1ccc, 0x1ecc, 0x1c34, 0x1e34, 0x1c35, 0x1e35, 0x1c02, 0x1e02, 0x1c04, 0x1e04, 0xc60,
        0xe60,  0xc61,  0xe61,  0xc43,  0xe43,  0x7c01, 0x7e01, 0x7c02, 0x7e02, 0x7c03, 0x7e03,
        0x7c07, 0x7e07, 0x7c0b, 0x7e0b, 0x7c14, 0x7e14, 0x7c17, 0x7e17, 0x7c1f, 0x7e1f,
    };
    EXPECT_EQ(programmed(), expected);
    EXPECT_NE(otp_mgr_cm_status() & 0x8u, 0u);  // reloaded: cm status bit 3 shows
}

// Catches a wrong checksum (checked against zlib's CRC-32) or wrong bit placement of key/aux.
TEST_F(OtpMgrTest, BlackKeyWrite) {
    uint8_t key[32];
    uint8_t aux[16];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(0x11 * (i + 1));
    }
    for (int i = 0; i < 16; ++i) {
        aux[i] = static_cast<uint8_t>(0xf0 - i);
    }
    uint32_t crc = black_key_crc(key, aux);
    testing::internal::CaptureStderr();
    EXPECT_EQ(otp_mgr_write_fuse_black_key(key, 32, aux, 16, crc ^ 1), OTP_ERR_INVALID_CHECKSUM);
    // The checksum line has no line feed; the next line flushes it.
    VLOG("next\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "write_fuse_black_key OTP_ERR_INVALID_CHECKSUM"),
              std::string::npos);
    EXPECT_TRUE(model->access_log().empty());
    EXPECT_EQ(otp_mgr_write_fuse_black_key(key, 31, aux, 16, crc), ERR_BAD_ARGS);

    ASSERT_EQ(otp_mgr_write_fuse_black_key(key, 32, aux, 16, crc), OTP_OK);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(model->fuses().image()[0x2d00 / 8 + i], key[i]) << i;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(model->fuses().image()[0xc80 / 8 + i], aux[i]) << i;
        EXPECT_EQ(model->fuses().image()[0xe80 / 8 + i], aux[i]) << i;
    }
}

// Catches the unsound order of checks: a fused key word other than the first, or a fused aux
// copy, must refuse the write before any bit is burnt.
TEST_F(OtpMgrTest, BlackKeyExistenceChecksBeforeProgramming) {
    const uint32_t fused_words[] = {0x2d00, 0x2d20, 0x2de0, 0xc80, 0xce0, 0xe80, 0xee0};
    uint8_t key[32];
    uint8_t aux[16];
    memset(key, 0x5a, sizeof(key));
    memset(aux, 0xa5, sizeof(aux));
    uint32_t crc = black_key_crc(key, aux);
    for (uint32_t word : fused_words) {
        boot(sim::otp::FuseImage{});
        fuse({word + 1});
        sim::otp::FuseImage before = model->fuses().image();
        EXPECT_EQ(otp_mgr_write_fuse_black_key(key, 32, aux, 16, crc), OTP_ERR_KEY_EXISTED)
            << hex(word);
        EXPECT_TRUE(programmed().empty()) << hex(word);
        EXPECT_EQ(model->fuses().image(), before) << hex(word);
    }
}

// Catches a comparison that returns early, ignores an unfused config or has the wrong length.
TEST_F(OtpMgrTest, SwCustomConfig1) {
    uint8_t value[32];
    memset(value, 0x3c, sizeof(value));
    EXPECT_EQ(otp_mgr_check_sw_custom_config1(value, 32), OTP_ERR_KEY_NOT_FUSED);
    EXPECT_EQ(otp_mgr_check_sw_custom_config1(value, 31), OTP_ERR_INVALID_SW_CUSTOM_CONFIG_LEN);
    for (uint32_t w = 0; w < 8; ++w) {
        fuse_word(0x1000 + 32 * w, 0x3c3c3c3c);
    }
    EXPECT_EQ(otp_mgr_check_sw_custom_config1(value, 32), OTP_OK);
    value[31] ^= 1;
    EXPECT_EQ(otp_mgr_check_sw_custom_config1(value, 32), OTP_ERR_KEY_CMP_FAIL);
}

// Catches ASB bits read from the wrong address or combined wrongly.
TEST_F(OtpMgrTest, AsbStatus) {
    uint8_t first = 9;
    uint8_t second = 9;
    ASSERT_EQ(otp_mgr_read_asb_status(&first, &second), OTP_OK);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    fuse({0xe40, 0xc41});
    ASSERT_EQ(otp_mgr_read_asb_status(&first, &second), OTP_OK);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

class FuseConditionTest : public OtpFixture {
protected:
    void good_device() {
        const char text[] = "velka-sim fuse check block v1";
        for (size_t i = 0; i < sizeof(text) - 1; ++i) {
            for (int b = 0; b < 8; ++b) {
                if ((text[i] >> b) & 1) {
                    fuse({static_cast<uint32_t>(0x1400 + 8 * i + b)});
                }
            }
        }
        fuse({0x1c03, 0x1c05, 0x1c06, 0x1c0b, 0x1c2e, 0x1c2f, 0x1c30, 0x1c31, 0x3000, 0x3001,
              0x3010});
        fuse_word(0x7d20, 0xffffffffu);
        fuse_word(0x7c00, kSocFuseConditionWordA);
    }
    void check(uint32_t want_condition, uint32_t want_raw) {
        uint32_t condition = 1;
        uint32_t raw = 1;
        ASSERT_EQ(otp_mgr_read_check_soc_fuse_condition(&condition, &raw), OTP_OK);
        EXPECT_EQ(hex(condition), hex(want_condition));
        EXPECT_EQ(hex(raw), hex(want_raw));
    }
};

// Catches a wrong checksum register, table entry or expectation record.
TEST_F(FuseConditionTest, Conditions) {
    check(0x30253, 0);  // blank device: checksum of the shadow block fails
    good_device();
    check(0, 0);
    fuse({0x1c04});  // expected 0 while cm status bit 3 is 0
    uint32_t raw = 0;
    ASSERT_EQ(otp_hw_ops.otp_read_words(0x1c00, &raw, 1), OTP_OK);
    check(0x30243, raw);
    fuse({0xc43});  // provisioned: the second records apply, word 0x7c00 must be B
    check(0x3024e, kSocFuseConditionWordA);
    fuse_word(0x7c00, kSocFuseConditionWordB);
    check(0, 0);
    fuse({0x7cc5});
    check(0x3024f, 1u << 5);
}

// Catches a board factory image or device-type configuration that disagree: a fresh device
// passes every fuse condition, and still does after the provision-done list.
TEST_F(FuseConditionTest, BoardFactoryImagePasses) {
    const char *src = getenv("VELKA_SOURCE_DIR");
    if (src == nullptr) {
        src = FUSEWARDEN_SOURCE_DIR;  // CTest may not pass the environment through
    }
    std::ifstream in(std::string(src) + "/sim/boards/fusewarden/otp_factory.json");
    ASSERT_TRUE(in);
    sim::otp::FuseImage image{};
    std::string error;
    ASSERT_TRUE(sim::otp::factory_image_from_settings(nlohmann::json::parse(in), &image, &error))
        << error;
    boot(image);
    check(0, 0);
    ASSERT_EQ(otp_mgr_write_fuse_cm_provision_done(), OTP_OK);
    EXPECT_NE(otp_mgr_cm_status() & 0x8u, 0u);
    check(0, 0);
}

// Catches the devinfo rules: bound bits, present values, write order and the warning line.
TEST_F(OtpMgrTest, DevinfoWriteAndRead) {
    uint64_t value = 0;
    EXPECT_EQ(otp_mgr_read_fuse_devinfo(&value), OTP_ERR_NOT_BINDED);
    ASSERT_EQ(otp_mgr_write_fuse_devinfo(0x1122334455667788ull), OTP_OK);
    ASSERT_EQ(otp_mgr_read_fuse_devinfo(&value), OTP_OK);
    EXPECT_EQ(value, 0x1122334455667788ull);
    EXPECT_TRUE(model->fuses().bit(0xc50));
    EXPECT_TRUE(model->fuses().bit(0xe50));
    // Bound: answers 0 and writes nothing.
    model->clear_log();
    size_t before = programmed().size();
    EXPECT_EQ(otp_mgr_write_fuse_devinfo(0xffff), OTP_OK);
    EXPECT_EQ(programmed().size(), before);
}

TEST_F(OtpMgrTest, DevinfoAlreadyPresentOrHalfBound) {
    struct Case {
        const char *what;
        std::vector<uint32_t> bits;
        int rc;
        const char *log;
    };
    const std::vector<Case> cases = {
        {"devinfo1 present",
         {0xd80},
         OTP_ERR_E_OTP_DEVINFO_NOT_ZERO,
         "otp_mgr_write_fuse_devinfo Error in the fuse state: SOC_DEVINFO_1 - "
         "OTP_ERR_E_OTP_DEVINFO_NOT_ZERO"},
        {"devinfo2 present",
         {0xfbf},
         OTP_ERR_E_OTP_DEVINFO_NOT_ZERO,
         "SOC_DEVINFO_2 - OTP_ERR_E_OTP_DEVINFO_NOT_ZERO"},
        {"only 0xc50 bound", {0xc50}, OTP_OK, "warning: devinfo bound bit"},
        {"only 0xe50 bound", {0xe50}, OTP_OK, "warning: devinfo bound bit"},
    };
    for (const Case &c : cases) {
        boot(sim::otp::FuseImage{});
        for (uint32_t b : c.bits) {
            fuse({b});
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(otp_mgr_write_fuse_devinfo(0x42), c.rc) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
        EXPECT_TRUE(programmed().empty()) << c.what;
    }
}

}  // namespace
