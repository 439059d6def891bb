// The OTP manager objects: gates, the mock's read-only table and the result reporting.
#include <gtest/gtest.h>

#include "app/fusewarden/boot_done.h"
#include "app/fusewarden/otp_mgr/otp_codes.h"
#include "app/fusewarden/otp_mgr/otp_mgr.h"
#include "app/fusewarden/otp_mgr_service.h"
#include "tests/fusewarden/otp_fixture.h"

namespace {

class OtpMgrServiceTest : public OtpFixture {
protected:
    void SetUp() override {
        OtpFixture::SetUp();
        boot_done_flag = false;
        otp_mgr_real_object()->sw_block = false;
        otp_mgr_mock_object()->sw_block = false;
    }
    void TearDown() override {
        boot_done_flag = false;
        otp_mgr_real_object()->sw_block = false;
        otp_mgr_mock_object()->sw_block = false;
        OtpFixture::TearDown();
    }
    // Calls method id through the stub's table, as a request would.
    int call(OtpMgrImpl *object, uint32_t id) {
        alignas(8) uint8_t args[VIDL_MAX_ARG_SIZE] = {};
        alignas(8) uint8_t result[VIDL_MAX_RESULT_SIZE] = {};
        void *impl = nullptr;
        EXPECT_EQ(object->get_interface(&impl), 0);
        return IOtpMgr_interface.methods[id / 2].invoke(impl, args, result);
    }
};

bool passes_gate(uint32_t id) {
    return id == OTP_MGR_WRITE_ANTIRBK_NON_SECURE_AP || id == OTP_MGR_WRITE_ANTIRBK_SECURE_AP;
}

// Catches a method that ignores the boot-done gate (or gates a commit), on either object,
// and a gated method that still touches the fuses or the controller.
TEST_F(OtpMgrServiceTest, BootDoneGateOverAllMethods) {
    boot_done_flag = true;
    for (OtpMgrImpl *object : {otp_mgr_real_object(), otp_mgr_mock_object()}) {
        for (uint32_t id = 0; id < 40; id += 2) {
            clear_log();
            testing::internal::CaptureStderr();
            int rc = call(object, id);
            std::string log = testing::internal::GetCapturedStderr();
            if (passes_gate(id)) {
                EXPECT_EQ(rc, 0) << "id " << id << " mock " << object->is_mock;
            } else {
                EXPECT_EQ(rc, ERR_BAD_STATE) << "id " << id << " mock " << object->is_mock;
                EXPECT_TRUE(model->access_log().empty()) << "id " << id;
                EXPECT_NE(log.find("failed - ERR_BAD_STATE(-31)"), std::string::npos) << log;
            }
            EXPECT_EQ(otp_ops, nullptr);
        }
    }
    EXPECT_TRUE(programmed().empty());
}

// Catches a gate that is shared between the objects: sw_block closes one object only.
TEST_F(OtpMgrServiceTest, SwBlockClosesOneObject) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(otp_mgr_mock_object(), OTP_MGR_WRITE_OTP_SW_BLOCK), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("sw_block: true"), std::string::npos);
    EXPECT_EQ(call(otp_mgr_mock_object(), OTP_MGR_READ_CHIP_ID), ERR_BAD_STATE);
    EXPECT_EQ(call(otp_mgr_mock_object(), OTP_MGR_WRITE_OTP_SW_BLOCK), ERR_BAD_STATE);
    EXPECT_EQ(call(otp_mgr_mock_object(), OTP_MGR_WRITE_ANTIRBK_SECURE_AP), 0);
    EXPECT_EQ(call(otp_mgr_real_object(), OTP_MGR_READ_CHIP_ID), 0);
}

// Catches the mock programming fuses: every method of an open mock leaves the array as it was.
TEST_F(OtpMgrServiceTest, MockProgramsNothing) {
    provisioned_secure_device();
    ap_sram_write32(AP_SRAM_NS_AP_REQUEST, 4);
    ap_sram_write32(AP_SRAM_S_AP_REQUEST, 4);
    sim::otp::FuseImage before = model->fuses().image();
    testing::internal::CaptureStderr();
    for (uint32_t id = 0; id < 40; id += 2) {
        if (id != OTP_MGR_WRITE_OTP_SW_BLOCK) {
            call(otp_mgr_mock_object(), id);
        }
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(model->fuses().image(), before);
    EXPECT_TRUE(programmed().empty());
    // The commit still logs as the real object would.
    EXPECT_NE(log.find("NS_AP committed version: 4"), std::string::npos) << log;
}

// Catches wrong fuse effects of the fixed-list methods on the real object.
TEST_F(OtpMgrServiceTest, FixedListMethods) {
    otp_1c40_pair_done = true;
    ASSERT_TRUE(model->set_fault("state_word", 0x2));
    struct Case {
        uint32_t id;
        std::vector<uint32_t> bits;
    };
    const Case cases[] = {
        {OTP_MGR_WRITE_FUSE_CM_TEST_DONE, {0xc42, 0xe42}},
        {OTP_MGR_WRITE_FUSE_CM_PROVISION_OK, {0xc46, 0xe46}},
        {OTP_MGR_REVOKE_DEVKEY, {0x2401, 0x2601}},
        {OTP_MGR_DISABLE_MARROWDALE_DEBUG, {0xc60, 0xe60, 0xc61, 0xe61}},
    };
    for (const Case &c : cases) {
        boot(sim::otp::FuseImage{});
        otp_1c40_pair_done = true;
        ASSERT_TRUE(model->set_fault("state_word", 0x2));
        EXPECT_EQ(call(otp_mgr_real_object(), c.id), 0) << c.id;
        EXPECT_EQ(programmed(), c.bits) << c.id;
    }
}

// Catches wrong words or halves in the read methods.
TEST_F(OtpMgrServiceTest, ReadMethods) {
    fuse_word(0x0, 0x89abcdef);
    fuse_word(0x20, 0x01234567);
    fuse_word(0x2400, 0x2);
    fuse_word(0x2600, 0x8);
    fuse_word(0xc40, 0x10);
    fuse_word(0xe40, 0x01);
    fuse_word(0xc20, 0x300);
    uint64_t chip_id = 0;
    uint32_t status = 0;
    OtpMgrImpl *real = otp_mgr_real_object();
    ASSERT_EQ(real->read_chip_id(&chip_id), 0);
    EXPECT_EQ(chip_id, 0x0123456789abcdefull);
    ASSERT_EQ(real->read_revoke_key_status(&status), 0);
    EXPECT_EQ(status, 0xau);
    ASSERT_EQ(real->read_fuse_cm_status(&status), 0);
    EXPECT_EQ(status, 0x11u);
    ASSERT_EQ(real->read_fuse_cm_version(&status), 0);
    EXPECT_EQ(status, 0x300u);
}

// Catches a wrong name or format in the failure line of a method.
TEST_F(OtpMgrServiceTest, ReportNames) {
    struct Case {
        int rc;
        const char *line;
    };
    const Case cases[] = {
        {ERR_NOT_SUPPORTED, "m failed - ERR_NOT_SUPPORTED(-24)"},
        {ERR_BAD_ARGS, "m failed - General Error(-8)"},
        {-20000, "m failed - User Error("},
        {OTP_ERR_KEY_EXISTED, "m failed - OTP_ERR_KEY_EXISTED(0x0240)"},
        {OTP_ERR_TIMEOUT, "m failed - OTP_ERR_TIMEOUT(0x0001)"},
        {0x300, "m failed - General Error(0x0300)"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(otp_mgr_report("m", c.rc), c.rc);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(otp_mgr_report("m", 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
