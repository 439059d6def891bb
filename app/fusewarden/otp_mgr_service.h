// The OTP manager service: the real OtpMgrImpl object and its mock, which programs nothing.
#pragma once

#include <cstdint>

#include <velka/vipc.h>

#include "app/fusewarden/IOtpMgr.h"

class OtpMgrImpl : public OtpMgrServer {
public:
    OtpMgrImpl(const char *port_name, bool mock);

    int write_antirbk_non_secure_ap() override;
    int write_antirbk_secure_ap() override;
    int check_sw_custom_config1(const otp_sw_custom_config1_args &args) override;
    int write_otp_sw_block() override;
    int read_fuse_devinfo(uint64_t *out) override;
    int read_chip_id(uint64_t *out) override;
    int read_asb_status(otp_asb_status_result *out) override;
    int write_fuse_black_key(const otp_black_key_args &args) override;
    int write_fuse_cm_test_done() override;
    int write_fuse_cm_provision_done() override;
    int read_check_soc_fuse_condition(otp_fuse_condition_result *out) override;
    int read_fuse_cm_status(uint32_t *out) override;
    int write_fuse_devinfo(const otp_devinfo_args &args) override;
    int write_fuse_cm_provision_ok() override;
    int read_fuse_cm_version(uint32_t *out) override;
    int revoke_devkey() override;
    int read_revoke_key_status(uint32_t *out) override;
    int disable_marrowdale_debug() override;
    int fuse_rom_patch() override;
    int check_rom_patch(uint32_t *out) override;
    void channel_cleanup() override;

    bool sw_block;
    bool is_mock;

private:
    // Selects the OTP table and applies the gate: ERR_BAD_STATE when closed.
    int enter(bool gated);
};

// One I/O region to map: its number and size.
struct otp_mgr_region {
    uint32_t number;
    uint32_t size;
};

// Builds the real object, maps the controller (regions[0]) and the AP SRAM (regions[1])
// and registers its port.
int otp_mgr_service_init(vipc_handle_set *hset, const otp_mgr_region *regions);
// Builds the mock object and registers its port; relies on the real object's mappings.
int otp_mgr_mock_service_init(vipc_handle_set *hset);

// The two objects (built on first use), for tests.
OtpMgrImpl *otp_mgr_real_object();
OtpMgrImpl *otp_mgr_mock_object();

// Logs a failed method with its code's name and returns rc unchanged.
int otp_mgr_report(const char *method, int rc);
