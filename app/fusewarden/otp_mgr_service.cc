// OTP manager methods: each selects its OTP table, applies the boot-done and sw_block
// gates (the two anti-rollback commits pass them), does its work and reports its result.
#define LOG_TAG "otp_mgr_service"

#include "app/fusewarden/otp_mgr_service.h"

#include <new>

#include <velka/log.h>
#include <velka/mem.h>
#include <velka/types.h>

#include "app/fusewarden/boot_done.h"
#include "app/fusewarden/otp_mgr/otp_codes.h"
#include "app/fusewarden/otp_mgr/otp_mgr.h"

namespace {

const port_access kOtpMgrAccess = {PORT_FROM_NORMAL_WORLD, 0, nullptr, nullptr};
constexpr uint32_t kOtpMgrMaxMsg = 316;

constexpr uint32_t kCmTestDoneBits[] = {OTP_CM_TEST_DONE, OTP_CM_TEST_DONE + OTP_FIELD_COPY};
constexpr uint32_t kCmProvisionOkBits[] = {OTP_CM_PROVISION_OK,
                                           OTP_CM_PROVISION_OK + OTP_FIELD_COPY};
constexpr uint32_t kRevokeDevkeyBits[] = {OTP_REVOKE_DEVKEY_BIT};
constexpr uint32_t kDisableDebugBits[] = {0xc60, 0xe60, 0xc61, 0xe61};

// Programs a fixed list of bits in order, stopping at the first failure.
template <size_t N>
int program_bit_list(const uint32_t (&bits)[N]) {
    for (uint32_t bit : bits) {
        int rc = otp_ops->otp_program_bit(bit);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int read_word(uint32_t bit_addr, uint32_t *out) {
    return otp_ops->otp_read_words(bit_addr, out, 1);
}

struct status_name {
    int code;
    const char *name;
};

constexpr status_name kStatusNames[] = {
    {ERR_ALREADY_EXISTS, "ERR_ALREADY_EXISTS"},
    {ERR_CHANNEL_CLOSED, "ERR_CHANNEL_CLOSED"},
    {ERR_OFFLINE, "ERR_OFFLINE"},
    {ERR_NOT_ALLOWED, "ERR_NOT_ALLOWED"},
    {ERR_BAD_PATH, "ERR_BAD_PATH"},
    {ERR_ALREADY_MOUNTED, "ERR_ALREADY_MOUNTED"},
    {ERR_IO, "ERR_IO"},
    {ERR_NOT_DIR, "ERR_NOT_DIR"},
    {ERR_NOT_FILE, "ERR_NOT_FILE"},
    {ERR_RECURSE_TOO_DEEP, "ERR_RECURSE_TOO_DEEP"},
    {ERR_NOT_SUPPORTED, "ERR_NOT_SUPPORTED"},
    {ERR_TOO_BIG, "ERR_TOO_BIG"},
    {ERR_CANCELLED, "ERR_CANCELLED"},
    {ERR_NOT_IMPLEMENTED, "ERR_NOT_IMPLEMENTED"},
    {ERR_CHECKSUM_FAIL, "ERR_CHECKSUM_FAIL"},
    {ERR_CRC_FAIL, "ERR_CRC_FAIL"},
    {ERR_CMD_UNKNOWN, "ERR_CMD_UNKNOWN"},
    {ERR_BAD_STATE, "ERR_BAD_STATE"},
    {ERR_BAD_LEN, "ERR_BAD_LEN"},
    {ERR_BUSY, "ERR_BUSY"},
    {ERR_THREAD_DETACHED, "ERR_THREAD_DETACHED"},
    {ERR_I2C_NACK, "ERR_I2C_NACK"},
    {ERR_ALREADY_EXPIRED, "ERR_ALREADY_EXPIRED"},
    {ERR_OUT_OF_RANGE, "ERR_OUT_OF_RANGE"},
    {ERR_NOT_CONFIGURED, "ERR_NOT_CONFIGURED"},
    {ERR_NOT_MOUNTED, "ERR_NOT_MOUNTED"},
    {ERR_FAULT, "ERR_FAULT"},
    {ERR_NO_RESOURCES, "ERR_NO_RESOURCES"},
    {ERR_BAD_HANDLE, "ERR_BAD_HANDLE"},
    {ERR_ACCESS_DENIED, "ERR_ACCESS_DENIED"},
    {ERR_PARTIAL_WRITE, "ERR_PARTIAL_WRITE"},
};

const char *negative_status_name(int rc) {
    if (rc < -16384) {
        return "User Error";
    }
    for (const status_name &s : kStatusNames) {
        if (s.code == rc) {
            return s.name;
        }
    }
    return "General Error";
}

OtpMgrImpl *build_once(unsigned char *storage, OtpMgrImpl **slot, const char *port, bool mock) {
    if (*slot == nullptr) {
        *slot = new (storage) OtpMgrImpl(port, mock);
    }
    return *slot;
}

}  // namespace

int otp_mgr_report(const char *method, int rc) {
    otp_ops = nullptr;
    if (rc < 0) {
        VLOG("%s failed - %s(%d)\n", method, negative_status_name(rc), rc);
    } else if (rc > 0) {
        VLOG("%s failed - %s(0x%04x)\n", method, otp_code_name(rc), rc);
    }
    return rc;
}

OtpMgrImpl::OtpMgrImpl(const char *port_name, bool mock)
    : OtpMgrServer(port_name, kOtpMgrMaxMsg, &kOtpMgrAccess, &IOtpMgr_callbacks),
      sw_block(false),
      is_mock(mock) {}

int OtpMgrImpl::enter(bool gated) {
    otp_ops = is_mock ? &otp_ro_ops : &otp_hw_ops;
    if (gated && (boot_done_flag || sw_block)) {
        return ERR_BAD_STATE;
    }
    return 0;
}

int OtpMgrImpl::write_antirbk_non_secure_ap() {
    int rc = enter(false);
    if (rc == 0) {
        rc = otp_mgr_write_antirbk_non_secure_ap();
    }
    return otp_mgr_report("write_antirbk_non_secure_ap", rc);
}

int OtpMgrImpl::write_antirbk_secure_ap() {
    int rc = enter(false);
    if (rc == 0) {
        rc = otp_mgr_write_antirbk_secure_ap();
    }
    return otp_mgr_report("write_antirbk_secure_ap", rc);
}

int OtpMgrImpl::check_sw_custom_config1(const otp_sw_custom_config1_args &args) {
    int rc = enter(true);
    if (rc == 0) {
        rc = otp_mgr_check_sw_custom_config1(args.value, sizeof(args.value));
    }
    return otp_mgr_report("check_sw_custom_config1", rc);
}

int OtpMgrImpl::write_otp_sw_block() {
    int rc = enter(true);
    if (rc == 0) {
        sw_block = true;
        VLOG("sw_block: %s\n", "true");
    }
    return otp_mgr_report("write_otp_sw_block", rc);
}

int OtpMgrImpl::read_fuse_devinfo(uint64_t *out) {
    int rc = enter(true);
    uint64_t value = 0;
    if (rc == 0) {
        rc = otp_mgr_read_fuse_devinfo(&value);
    }
    if (rc == 0) {
        *out = value;
    }
    return otp_mgr_report("read_fuse_devinfo", rc);
}

int OtpMgrImpl::read_chip_id(uint64_t *out) {
    int rc = enter(true);
    uint32_t low = 0;
    uint32_t high = 0;
    if (rc == 0) {
        rc = read_word(OTP_CHIP_ID_LO, &low);
    }
    if (rc == 0) {
        rc = read_word(OTP_CHIP_ID_HI, &high);
    }
    if (rc == 0) {
        *out = static_cast<uint64_t>(high) << 32 | low;
    }
    return otp_mgr_report("read_chip_id", rc);
}

int OtpMgrImpl::read_asb_status(otp_asb_status_result *out) {
    int rc = enter(true);
    uint8_t first = 0;
    uint8_t second = 0;
    if (rc == 0) {
        rc = otp_mgr_read_asb_status(&first, &second);
    }
    if (rc == 0) {
        out->first = first;
        out->second = second;
    }
    return otp_mgr_report("read_asb_status", rc);
}

int OtpMgrImpl::write_fuse_black_key(const otp_black_key_args &args) {
    int rc = enter(true);
    if (rc == 0) {
        rc = otp_mgr_write_fuse_black_key(args.key, sizeof(args.key), args.black_key_aux,
                                          sizeof(args.black_key_aux), args.crc);
    }
    return otp_mgr_report("write_fuse_black_key", rc);
}

int OtpMgrImpl::write_fuse_cm_test_done() {
    int rc = enter(true);
    if (rc == 0) {
        rc = program_bit_list(kCmTestDoneBits);
    }
    return otp_mgr_report("write_fuse_cm_test_done", rc);
}

int OtpMgrImpl::write_fuse_cm_provision_done() {
    int rc = enter(true);
    if (rc == 0) {
        rc = otp_mgr_write_fuse_cm_provision_done();
    }
    return otp_mgr_report("write_fuse_cm_provision_done", rc);
}

int OtpMgrImpl::read_check_soc_fuse_condition(otp_fuse_condition_result *out) {
    int rc = enter(true);
    uint32_t condition = 0;
    uint32_t raw_word = 0;
    if (rc == 0) {
        rc = otp_mgr_read_check_soc_fuse_condition(&condition, &raw_word);
    }
    if (rc == 0) {
        out->condition = condition;
        out->raw_word = raw_word;
    }
    return otp_mgr_report("read_check_soc_fuse_condition", rc);
}

int OtpMgrImpl::read_fuse_cm_status(uint32_t *out) {
    int rc = enter(true);
    if (rc == 0) {
        *out = otp_mgr_cm_status();
    }
    return otp_mgr_report("read_fuse_cm_status", rc);
}

int OtpMgrImpl::write_fuse_devinfo(const otp_devinfo_args &args) {
    int rc = enter(true);
    if (rc == 0) {
        rc = otp_mgr_write_fuse_devinfo(args.value);
    }
    return otp_mgr_report("write_fuse_devinfo", rc);
}

int OtpMgrImpl::write_fuse_cm_provision_ok() {
    int rc = enter(true);
    if (rc == 0) {
        rc = program_bit_list(kCmProvisionOkBits);
    }
    return otp_mgr_report("write_fuse_cm_provision_ok", rc);
}

int OtpMgrImpl::read_fuse_cm_version(uint32_t *out) {
    int rc = enter(true);
    if (rc == 0) {
        *out = otp_mgr_cm_version();
    }
    return otp_mgr_report("read_fuse_cm_version", rc);
}

int OtpMgrImpl::revoke_devkey() {
    int rc = enter(true);
    if (rc == 0) {
        rc = program_bit_list(kRevokeDevkeyBits);
    }
    return otp_mgr_report("revoke_devkey", rc);
}

int OtpMgrImpl::read_revoke_key_status(uint32_t *out) {
    int rc = enter(true);
    uint32_t first = 0;
    uint32_t copy = 0;
    if (rc == 0) {
        rc = read_word(OTP_REVOKE_KEY, &first);
    }
    if (rc == 0) {
        rc = read_word(OTP_REVOKE_KEY_COPY, &copy);
    }
    if (rc == 0) {
        *out = first | copy;
    }
    return otp_mgr_report("read_revoke_key_status", rc);
}

int OtpMgrImpl::disable_marrowdale_debug() {
    int rc = enter(true);
    if (rc == 0) {
        rc = program_bit_list(kDisableDebugBits);
    }
    return otp_mgr_report("disable_marrowdale_debug", rc);
}

int OtpMgrImpl::fuse_rom_patch() {
    int rc = enter(true);
    if (rc == 0) {
        rc = ERR_NOT_SUPPORTED;
    }
    return otp_mgr_report("fuse_rom_patch", rc);
}

int OtpMgrImpl::check_rom_patch(uint32_t *out) {
    int rc = enter(true);
    if (rc == 0) {
        rc = ERR_NOT_SUPPORTED;
    }
    return otp_mgr_report("check_rom_patch", rc);
}

void OtpMgrImpl::channel_cleanup() {}

namespace {

alignas(OtpMgrImpl) unsigned char real_storage[sizeof(OtpMgrImpl)];
alignas(OtpMgrImpl) unsigned char mock_storage[sizeof(OtpMgrImpl)];
OtpMgrImpl *real_object = nullptr;
OtpMgrImpl *mock_object = nullptr;

}  // namespace

OtpMgrImpl *otp_mgr_real_object() {
    return build_once(real_storage, &real_object, "com.corvale.velka.otp_manager.vidl", false);
}

OtpMgrImpl *otp_mgr_mock_object() {
    return build_once(mock_storage, &mock_object, "com.corvale.velka.otp_manager.mock.vidl", true);
}

int otp_mgr_service_init(vipc_handle_set *hset, const otp_mgr_region *regions) {
    OtpMgrImpl *object = otp_mgr_real_object();
    void *sfr = mmap(nullptr, regions[0].size, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION,
                     static_cast<handle_t>(regions[0].number), 0);
    if (sfr == MMAP_FAILED) {
        VLOG("memory mapping of otp_sfr failed");
        return ERR_BAD_HANDLE;
    }
    otp_sfr_vaddr = sfr;
    void *sram = mmap(nullptr, regions[1].size, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION,
                      static_cast<handle_t>(regions[1].number), 0);
    if (sram == MMAP_FAILED) {
        VLOG("memory mapping of ap_sram failed");
        return ERR_BAD_HANDLE;
    }
    ap_sram_vaddr = sram;
    return vipc_add_service(hset, &object->port, 1, object->channel_limit, object->callbacks);
}

int otp_mgr_mock_service_init(vipc_handle_set *hset) {
    OtpMgrImpl *object = otp_mgr_mock_object();
    return vipc_add_service(hset, &object->port, 1, object->channel_limit, object->callbacks);
}
