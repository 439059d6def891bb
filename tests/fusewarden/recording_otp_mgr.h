// An IOtpMgr implementation for framing tests: records its calls and answers with a
// scripted rc and fixed results.
#pragma once

#include <string>
#include <vector>

#include "app/fusewarden/IOtpMgr.h"

inline const port_access kRecordingAccess = {PORT_FROM_NORMAL_WORLD, 0, nullptr, nullptr};

// An IOtpMgr that records its calls and answers with a scripted rc and result.
class RecordingOtpMgr : public OtpMgrServer {
public:
    RecordingOtpMgr()
        : OtpMgrServer("test.otp_manager.vidl", 316, &kRecordingAccess, &IOtpMgr_callbacks) {}

    int rc = 0;
    std::vector<std::string> calls;
    otp_black_key_args black_key = {};
    otp_sw_custom_config1_args config = {};
    uint64_t devinfo = 0;
    int hooks = 0;
    int bad_hook_records = 0;

    void message_done_hook(const vidl_message_record &record) override {
        if (record.value != 0 || record.extra != 0) {
            ++bad_hook_records;
        }
        ++hooks;
    }
    int read_chip_id(uint64_t *out) override {
        calls.push_back("read_chip_id");
        *out = 0x0123456789abcdefull;
        return rc;
    }
    int read_asb_status(otp_asb_status_result *out) override {
        calls.push_back("read_asb_status");
        *out = {1, 0};
        return rc;
    }
    int read_check_soc_fuse_condition(otp_fuse_condition_result *out) override {
        calls.push_back("read_check_soc_fuse_condition");
        *out = {0x30243, 0x18};
        return rc;
    }
    int read_fuse_devinfo(uint64_t *out) override {
        return record("read_fuse_devinfo");
    }
    int read_fuse_cm_status(uint32_t *out) override {
        *out = 8;
        return record("read_fuse_cm_status");
    }
    int check_sw_custom_config1(const otp_sw_custom_config1_args &args) override {
        config = args;
        return record("check_sw_custom_config1");
    }
    int write_fuse_black_key(const otp_black_key_args &args) override {
        black_key = args;
        return record("write_fuse_black_key");
    }
    int write_antirbk_non_secure_ap() override {
        return record("write_antirbk_non_secure_ap");
    }
    int write_antirbk_secure_ap() override {
        return record("write_antirbk_secure_ap");
    }
    int write_otp_sw_block() override {
        return record("write_otp_sw_block");
    }
    int write_fuse_cm_test_done() override {
        return record("write_fuse_cm_test_done");
    }
    int write_fuse_cm_provision_done() override {
        return record("write_fuse_cm_provision_done");
    }
    int write_fuse_cm_provision_ok() override {
        return record("write_fuse_cm_provision_ok");
    }
    int write_fuse_devinfo(const otp_devinfo_args &args) override {
        devinfo = args.value;
        return record("write_fuse_devinfo");
    }
    int read_fuse_cm_version(uint32_t *out) override {
        return record("read_fuse_cm_version");
    }
    int revoke_devkey() override {
        return record("revoke_devkey");
    }
    int read_revoke_key_status(uint32_t *out) override {
        return record("read_revoke_key_status");
    }
    int disable_marrowdale_debug() override {
        return record("disable_marrowdale_debug");
    }
    int fuse_rom_patch() override {
        return record("fuse_rom_patch");
    }
    int check_rom_patch(uint32_t *out) override {
        *out = 0x77;
        return record("check_rom_patch");
    }
    void channel_cleanup() override {}

private:
    int record(const char *name) {
        calls.push_back(name);
        return rc;
    }
};
