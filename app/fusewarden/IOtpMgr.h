// IOtpMgr: the OTP manager interface (20 methods, ids 0 to 38), its argument and result
// structs as they stand on the wire (little-endian), and its server stub.
#pragma once

#include <cstdint>

#include "app/fusewarden/vidl.h"

struct otp_sw_custom_config1_args {
    uint8_t value[32];
};

struct otp_black_key_args {
    uint8_t key[32];
    uint8_t black_key_aux[16];
    uint32_t crc;
};

struct otp_devinfo_args {
    uint64_t value;
};

struct otp_asb_status_result {
    uint8_t first;
    uint8_t second;
};

struct otp_fuse_condition_result {
    uint32_t condition;
    uint32_t raw_word;
};

static_assert(sizeof(otp_sw_custom_config1_args) == 32);
static_assert(sizeof(otp_black_key_args) == 52);
static_assert(sizeof(otp_devinfo_args) == 8);
static_assert(sizeof(otp_asb_status_result) == 2);
static_assert(sizeof(otp_fuse_condition_result) == 8);

// Method ids (the request's cmd).
enum otp_mgr_method_id : uint32_t {
    OTP_MGR_READ_CHIP_ID = 0,
    OTP_MGR_READ_ASB_STATUS = 2,
    OTP_MGR_READ_CHECK_SOC_FUSE_CONDITION = 4,
    OTP_MGR_READ_FUSE_DEVINFO = 6,
    OTP_MGR_READ_FUSE_CM_STATUS = 8,
    OTP_MGR_CHECK_SW_CUSTOM_CONFIG1 = 10,
    OTP_MGR_WRITE_FUSE_BLACK_KEY = 12,
    OTP_MGR_WRITE_ANTIRBK_NON_SECURE_AP = 14,
    OTP_MGR_WRITE_ANTIRBK_SECURE_AP = 16,
    OTP_MGR_WRITE_OTP_SW_BLOCK = 18,
    OTP_MGR_WRITE_FUSE_CM_TEST_DONE = 20,
    OTP_MGR_WRITE_FUSE_CM_PROVISION_DONE = 22,
    OTP_MGR_WRITE_FUSE_CM_PROVISION_OK = 24,
    OTP_MGR_WRITE_FUSE_DEVINFO = 26,
    OTP_MGR_READ_FUSE_CM_VERSION = 28,
    OTP_MGR_REVOKE_DEVKEY = 30,
    OTP_MGR_READ_REVOKE_KEY_STATUS = 32,
    OTP_MGR_DISABLE_MARROWDALE_DEBUG = 34,
    OTP_MGR_FUSE_ROM_PATCH = 36,
    OTP_MGR_CHECK_ROM_PATCH = 38,
    OTP_MGR_METHOD_COUNT = 20,
};

class IOtpMgr {
public:
    virtual ~IOtpMgr() = default;
    virtual int read_chip_id(uint64_t *out) = 0;
    virtual int read_asb_status(otp_asb_status_result *out) = 0;
    virtual int read_check_soc_fuse_condition(otp_fuse_condition_result *out) = 0;
    virtual int read_fuse_devinfo(uint64_t *out) = 0;
    virtual int read_fuse_cm_status(uint32_t *out) = 0;
    virtual int check_sw_custom_config1(const otp_sw_custom_config1_args &args) = 0;
    virtual int write_fuse_black_key(const otp_black_key_args &args) = 0;
    virtual int write_antirbk_non_secure_ap() = 0;
    virtual int write_antirbk_secure_ap() = 0;
    virtual int write_otp_sw_block() = 0;
    virtual int write_fuse_cm_test_done() = 0;
    virtual int write_fuse_cm_provision_done() = 0;
    virtual int write_fuse_cm_provision_ok() = 0;
    virtual int write_fuse_devinfo(const otp_devinfo_args &args) = 0;
    virtual int read_fuse_cm_version(uint32_t *out) = 0;
    virtual int revoke_devkey() = 0;
    virtual int read_revoke_key_status(uint32_t *out) = 0;
    virtual int disable_marrowdale_debug() = 0;
    virtual int fuse_rom_patch() = 0;
    virtual int check_rom_patch(uint32_t *out) = 0;
    virtual void channel_cleanup() = 0;
};

class OtpMgrServer : public VidlService, public IOtpMgr {
public:
    using VidlService::VidlService;
    int get_interface(void **out) override;
};

// The stub's IPC callbacks: on_connect, on_message and on_channel_cleanup.
extern const service_callbacks IOtpMgr_callbacks;

// The method table of the interface, indexed by id / 2 (argument and result sizes).
extern const vidl_interface IOtpMgr_interface;
