// OTP logic: the OTP manager methods whose work goes beyond a fixed list of driver calls.
// The OTP array is reached only through otp_ops (the table the calling method chose); the
// shadow words, the AP SRAM and the reload control are read directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/fusewarden/otp_mgr/dev/otp_dev_ops.h"

// The table of OTP operations in use, set by the calling method and null between calls.
extern const otp_dev_ops *otp_ops;
// Address of the AP SRAM (region 24), set at start-up.
extern void *ap_sram_vaddr;

// Fuse fields (bit addresses).
#define OTP_ASB_STATUS_0 0xc40u
#define OTP_ASB_STATUS_1 0xc41u
#define OTP_CM_TEST_DONE 0xc42u
#define OTP_CM_PROVISION_OK 0xc46u
#define OTP_DEVINFO_BOUND 0xc50u
#define OTP_BLACK_KEY_AUX 0xc80u
#define OTP_SOC_DEVINFO_1 0xd80u
#define OTP_SOC_DEVINFO_2 0xf80u
#define OTP_BLACK_KEY 0x2d00u
#define OTP_CHIP_ID_LO 0x0u
#define OTP_CHIP_ID_HI 0x20u
#define OTP_REVOKE_KEY 0x2400u
#define OTP_REVOKE_KEY_COPY 0x2600u
#define OTP_REVOKE_DEVKEY_BIT 0x2401u
#define OTP_FIELD_COPY 0x200u  // the logic's own copy of a block-3 field

#define OTP_BLACK_KEY_LEN 32u
#define OTP_BLACK_KEY_AUX_LEN 16u
#define OTP_SW_CUSTOM_CONFIG1_LEN 32u

// AP SRAM (byte offsets).
#define AP_SRAM_NS_AP_REQUEST 0x380u
#define AP_SRAM_S_AP_REQUEST 0x310u
#define AP_SRAM_NO_ANTIRBK 0x739u

int otp_mgr_write_antirbk_non_secure_ap();
int otp_mgr_write_antirbk_secure_ap();
int otp_mgr_check_sw_custom_config1(const uint8_t *value, size_t length);
int otp_mgr_read_asb_status(uint8_t *first, uint8_t *second);
int otp_mgr_write_fuse_black_key(const uint8_t *key, size_t key_len, const uint8_t *aux,
                                 size_t aux_len, uint32_t crc);
int otp_mgr_program_dual128(const uint8_t *aux);
int otp_mgr_write_fuse_cm_provision_done();
int otp_mgr_read_check_soc_fuse_condition(uint32_t *condition, uint32_t *raw_word);
int otp_mgr_read_fuse_devinfo(uint64_t *value);
int otp_mgr_write_fuse_devinfo(uint64_t value);
int otp_mgr_reload();

// Shadow words of the register window, read directly.
uint32_t otp_mgr_cm_status();
uint32_t otp_mgr_cm_version();

// Anti-rollback helpers: the OTP bit that records version (1..max) of a field whose last
// bit-group starts at base, and the committed version of a field from its shadow bytes.
uint32_t otp_mgr_antirbk_bit(uint32_t base, uint32_t version);
uint32_t otp_mgr_antirbk_committed(const uint8_t *shadow, uint32_t field_bits);
