// OTP logic: anti-rollback commits, software custom configuration 1, ASB status, the black
// key, the provision-done list, the SoC fuse-condition check and the device information.
#define LOG_TAG "otp_mgr"

#include "app/fusewarden/otp_mgr/otp_mgr.h"

#include <velka/log.h>
#include <velka/mmio.h>
#include <velka/types.h>

#include "app/fusewarden/deploy_config.h"
#include "app/fusewarden/otp_mgr/dev/otp_regs.h"
#include "app/fusewarden/otp_mgr/otp_codes.h"
#include "app/fusewarden/otp_mgr/otp_crc.h"

const otp_dev_ops *otp_ops = nullptr;
void *ap_sram_vaddr = nullptr;

namespace {

uint32_t ap_sram_read(uint32_t offset) {
    return mmio_read32(reinterpret_cast<uintptr_t>(ap_sram_vaddr) + offset);
}

uint8_t ap_sram_byte(uint32_t offset) {
    uint32_t word = ap_sram_read(offset & ~3u);
    return static_cast<uint8_t>(word >> (8 * (offset & 3u)));
}

// Shadow fields are byte strings; the window is read in 32-bit little-endian words.
void read_shadow_bytes(uint32_t offset, uint8_t *out, size_t len) {
    for (size_t i = 0; i < len; i += 4) {
        uint32_t word = otp_sfr_read(offset + static_cast<uint32_t>(i));
        for (size_t b = 0; b < 4 && i + b < len; ++b) {
            out[i + b] = static_cast<uint8_t>(word >> (8 * b));
        }
    }
}

void bytes_to_words(const uint8_t *bytes, size_t len, uint32_t *words) {
    for (size_t w = 0; w < len / 4; ++w) {
        words[w] = static_cast<uint32_t>(bytes[4 * w]) |
                   static_cast<uint32_t>(bytes[4 * w + 1]) << 8 |
                   static_cast<uint32_t>(bytes[4 * w + 2]) << 16 |
                   static_cast<uint32_t>(bytes[4 * w + 3]) << 24;
    }
}

bool secure_boot_enabled() {
    return (otp_sfr_read(OTP_SHADOW_SECURE_BOOT) & OTP_SECURE_BOOT_BIT) != 0;
}

struct antirbk_field {
    uint32_t shadow_offset;
    uint32_t field_bits;  // also the highest version
    uint32_t last_group_base;
    uint32_t request_offset;
    void (*log_committed)(uint32_t version);
};

void log_ns_ap_committed(uint32_t version) {
    VLOG("NS_AP committed version: %d\n", static_cast<int>(version));
}

void log_s_ap_committed(uint32_t version) {
    VLOG("S_AP committed version: %d\n", static_cast<int>(version));
}

constexpr antirbk_field kNsAp = {OTP_SHADOW_NS_AP, 224, 0x24f8, AP_SRAM_NS_AP_REQUEST,
                                 log_ns_ap_committed};
constexpr antirbk_field kSAp = {OTP_SHADOW_S_AP, 32, 0x3098, AP_SRAM_S_AP_REQUEST,
                                log_s_ap_committed};

int antirbk_commit(const antirbk_field &field) {
    uint8_t shadow[28] = {};
    read_shadow_bytes(field.shadow_offset, shadow, field.field_bits / 8);
    uint32_t committed = otp_mgr_antirbk_committed(shadow, field.field_bits);
    // Unsigned on purpose: no request can select a bit outside the field.
    uint32_t requested = ap_sram_read(field.request_offset);

    if (!secure_boot_enabled()) {
        return OTP_OK;
    }
    if ((otp_mgr_cm_status() & OTP_CM_STATUS_PROVISIONED) == 0) {
        return OTP_OK;
    }
    if (requested > field.field_bits) {
        return OTP_ERR_INVALID_AR_VERSION;
    }
    if (requested == committed) {
        return OTP_OK;
    }
    if (ap_sram_byte(AP_SRAM_NO_ANTIRBK) != 0) {
        return OTP_OK;
    }
    if (requested == 0) {
        field.log_committed(0);
        return OTP_OK;
    }
    int rc = otp_ops->otp_program_bit(otp_mgr_antirbk_bit(field.last_group_base, requested));
    if (rc != OTP_OK) {
        return rc;
    }
    rc = otp_mgr_reload();
    if (rc != OTP_OK) {
        return rc;
    }
    field.log_committed(requested);
    return OTP_OK;
}

int read_bit(uint32_t bit_addr, uint32_t *out) {
    return otp_ops->otp_read_bit(bit_addr, out);
}

// Any non-zero word in count words from bit_addr: OTP_ERR_KEY_EXISTED.
int check_words_unfused(uint32_t bit_addr, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        int rc = otp_ops->otp_read_words(bit_addr + OTP_WORD_BITS * i, &word, 1);
        if (rc != OTP_OK) {
            return rc;
        }
        if (word != 0) {
            return OTP_ERR_KEY_EXISTED;
        }
    }
    return OTP_OK;
}

int read_u64(uint32_t bit_addr, uint64_t *out) {
    uint32_t words[2] = {};
    int rc = otp_ops->otp_read_words(bit_addr, words, 2);
    if (rc == OTP_OK) {
        *out = static_cast<uint64_t>(words[1]) << 32 | words[0];
    }
    return rc;
}

struct fuse_expectation {
    uint32_t value;
    uint8_t enabled;
};

struct soc_fuse_condition {
    uint64_t width;  // 32: the whole word; anything else: one bit
    uint32_t bit_addr;
    uint32_t condition_id;
    fuse_expectation expected[2];  // [0] cm status bit 3 clear, [1] set
};

const soc_fuse_condition soc_fuse_condition_table[] = {
    {1, 0x1c03, 0x30242, {{1, 1}, {1, 1}}},
    {1, 0x1c04, 0x30243, {{0, 1}, {1, 1}}},
    {1, 0x1c05, 0x30244, {{1, 1}, {1, 1}}},
    {1, 0x1c06, 0x30245, {{1, 1}, {1, 1}}},
    {1, 0x1c0b, 0x30246, {{1, 1}, {1, 1}}},
    {1, 0x1c2e, 0x30249, {{1, 1}, {1, 1}}},
    {1, 0x1c2f, 0x30247, {{1, 1}, {1, 1}}},
    {1, 0x1c30, 0x30248, {{1, 1}, {1, 1}}},
    {1, 0x1c31, 0x3024a, {{1, 1}, {1, 1}}},
    {1, 0x3000, 0x3024b, {{1, 1}, {1, 1}}},
    {1, 0x3001, 0x3024c, {{1, 1}, {1, 1}}},
    {1, 0x3010, 0x3024d, {{1, 1}, {1, 1}}},
    {32, 0x7cc0, 0x3024f, {{0, 1}, {0, 1}}},
    {32, 0x7ce0, 0x30251, {{0, 1}, {0, 1}}},
    {32, 0x7d00, 0x30252, {{0, 1}, {0, 1}}},
    {32, 0x7d20, 0x30250, {{0xffffffffu, 1}, {0xffffffffu, 1}}},
    {32, 0x7c00, 0x3024e, {{kSocFuseConditionWordA, 1}, {kSocFuseConditionWordB, 1}}},
};

constexpr uint32_t kProvisionDoneBits[] = {
    0x1ccc, 0x1c34, 0x1c35, 0x1c02, 0x1c04, 0xc60,  0xe60,  0xc61,  0xe61,  0xc43,
    0xe43,  0x7c01, 0x7c02, 0x7c03, 0x7c07, 0x7c0b, 0x7c14, 0x7c17, 0x7c1f,
};

constexpr char kDevinfoFunction[] = "otp_mgr_write_fuse_devinfo";

// A devinfo field may only be written while it is still all zero.
int check_devinfo_blank(uint32_t bit_addr, const char *field) {
    uint64_t present = 0;
    int rc = read_u64(bit_addr, &present);
    if (rc != OTP_OK) {
        return rc;
    }
    if (present != 0) {
        VLOG("%s Error in the fuse state: %s - OTP_ERR_E_OTP_DEVINFO_NOT_ZERO\n", kDevinfoFunction,
             field);
        return OTP_ERR_E_OTP_DEVINFO_NOT_ZERO;
    }
    return OTP_OK;
}

}  // namespace

uint32_t otp_mgr_antirbk_bit(uint32_t base, uint32_t version) {
    uint32_t index = version - 1;
    return base + (index % 8) - 8 * (index / 8);
}

uint32_t otp_mgr_antirbk_committed(const uint8_t *shadow, uint32_t field_bits) {
    uint32_t version = field_bits;
    for (uint32_t i = 0; i < field_bits / 8; ++i) {
        if (shadow[i] == 0) {
            version -= 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && ((shadow[i] >> bit) & 1u) == 0; --bit) {
            --version;
        }
        break;
    }
    return version;
}

uint32_t otp_mgr_cm_status() {
    return otp_sfr_read(OTP_SHADOW_CM_STATUS_A) | otp_sfr_read(OTP_SHADOW_CM_STATUS_B);
}

uint32_t otp_mgr_cm_version() {
    return otp_sfr_read(OTP_SHADOW_CM_VERSION_A) | otp_sfr_read(OTP_SHADOW_CM_VERSION_B);
}

int otp_mgr_reload() {
    otp_sfr_write(OTP_REG_CTRL, otp_sfr_read(OTP_REG_CTRL) | OTP_CTRL_RELOAD);
    for (uint32_t i = 0; i < OTP_RELOAD_POLL_READS; ++i) {
        if ((otp_sfr_read(OTP_REG_CTRL) & OTP_CTRL_RELOAD) == 0) {
            return OTP_OK;
        }
    }
    return OTP_ERR_TIMEOUT;
}

int otp_mgr_write_antirbk_non_secure_ap() {
    return antirbk_commit(kNsAp);
}

int otp_mgr_write_antirbk_secure_ap() {
    return antirbk_commit(kSAp);
}

int otp_mgr_check_sw_custom_config1(const uint8_t *value, size_t length) {
    if (length != OTP_SW_CUSTOM_CONFIG1_LEN) {
        return OTP_ERR_INVALID_SW_CUSTOM_CONFIG_LEN;
    }
    uint8_t fused[OTP_SW_CUSTOM_CONFIG1_LEN] = {};
    read_shadow_bytes(OTP_SHADOW_SW_CUSTOM_CONFIG1, fused, sizeof(fused));
    uint8_t any = 0;
    uint8_t diff = 0;
    for (size_t i = 0; i < sizeof(fused); ++i) {
        any |= fused[i];
        diff |= fused[i] ^ value[i];
    }
    if (any == 0) {
        return OTP_ERR_KEY_NOT_FUSED;
    }
    return diff != 0 ? OTP_ERR_KEY_CMP_FAIL : OTP_OK;
}

int otp_mgr_read_asb_status(uint8_t *first, uint8_t *second) {
    const uint32_t addrs[4] = {OTP_ASB_STATUS_0, OTP_ASB_STATUS_0 + OTP_FIELD_COPY,
                               OTP_ASB_STATUS_1, OTP_ASB_STATUS_1 + OTP_FIELD_COPY};
    uint32_t bits[4] = {};
    for (int i = 0; i < 4; ++i) {
        int rc = read_bit(addrs[i], &bits[i]);
        if (rc != OTP_OK) {
            return rc;
        }
    }
    *first = (bits[0] | bits[1]) ? 1 : 0;
    *second = (bits[2] | bits[3]) ? 1 : 0;
    return OTP_OK;
}

int otp_mgr_program_dual128(const uint8_t *aux) {
    uint32_t words[OTP_BLACK_KEY_AUX_LEN / 4] = {};
    bytes_to_words(aux, OTP_BLACK_KEY_AUX_LEN, words);
    int rc = otp_ops->otp_program_bits(OTP_BLACK_KEY_AUX, words, 4);
    if (rc != OTP_OK) {
        return rc;
    }
    return otp_ops->otp_program_bits(OTP_BLACK_KEY_AUX + OTP_FIELD_COPY, words, 4);
}

int otp_mgr_write_fuse_black_key(const uint8_t *key, size_t key_len, const uint8_t *aux,
                                 size_t aux_len, uint32_t crc) {
    if (key_len != OTP_BLACK_KEY_LEN || aux_len != OTP_BLACK_KEY_AUX_LEN) {
        return ERR_BAD_ARGS;
    }
    uint32_t computed = otp_crc32_update(0xffffffffu, key, key_len);
    computed = otp_crc32_update(computed, aux, aux_len) ^ 0xffffffffu;
    if (computed != crc) {
        VLOG("write_fuse_black_key OTP_ERR_INVALID_CHECKSUM");
        return OTP_ERR_INVALID_CHECKSUM;
    }
    // Every existence check runs before the first bit is burnt, so a fused key or aux is
    // never overwritten and a refusal leaves the array as it was.
    int rc = check_words_unfused(OTP_BLACK_KEY, OTP_BLACK_KEY_LEN / 4);
    if (rc == OTP_OK) {
        rc = check_words_unfused(OTP_BLACK_KEY_AUX, OTP_BLACK_KEY_AUX_LEN / 4);
    }
    if (rc == OTP_OK) {
        rc = check_words_unfused(OTP_BLACK_KEY_AUX + OTP_FIELD_COPY, OTP_BLACK_KEY_AUX_LEN / 4);
    }
    if (rc != OTP_OK) {
        return rc;
    }
    uint32_t key_words[OTP_BLACK_KEY_LEN / 4] = {};
    bytes_to_words(key, key_len, key_words);
    rc = otp_ops->otp_program_bits(OTP_BLACK_KEY, key_words, OTP_BLACK_KEY_LEN / 4);
    volatile uint32_t *wipe = key_words;
    for (size_t i = 0; i < OTP_BLACK_KEY_LEN / 4; ++i) {
        wipe[i] = 0;
    }
    if (rc != OTP_OK) {
        return rc;
    }
    return otp_mgr_program_dual128(aux);
}

int otp_mgr_write_fuse_cm_provision_done() {
    for (uint32_t bit : kProvisionDoneBits) {
        int rc = otp_ops->otp_program_bit(bit);
        if (rc != OTP_OK) {
            return rc;
        }
    }
    return otp_mgr_reload();
}

int otp_mgr_read_check_soc_fuse_condition(uint32_t *condition, uint32_t *raw_word) {
    uint32_t cm_status = otp_mgr_cm_status();
    uint8_t block[32] = {};
    read_shadow_bytes(OTP_SHADOW_FUSE_CHECK, block, sizeof(block));
    if (otp_crc32_update(0xffffffffu, block, sizeof(block)) != kSocFuseCheckValue) {
        *condition = OTP_COND_CHECKSUM_FAIL;
        *raw_word = 0;
        return OTP_OK;
    }
    int record = (cm_status & OTP_CM_STATUS_PROVISIONED) ? 1 : 0;
    for (const soc_fuse_condition &c : soc_fuse_condition_table) {
        uint32_t word = 0;
        int rc = otp_ops->otp_read_words(c.bit_addr & ~(OTP_WORD_BITS - 1), &word, 1);
        if (rc != OTP_OK) {
            return rc;
        }
        uint32_t value = c.width == 32 ? word : (word >> (c.bit_addr % OTP_WORD_BITS)) & 1u;
        const fuse_expectation &e = c.expected[record];
        if (e.enabled && value != e.value) {
            *condition = c.condition_id;
            *raw_word = word;
            return OTP_OK;
        }
    }
    *condition = 0;
    *raw_word = 0;
    return OTP_OK;
}

int otp_mgr_read_fuse_devinfo(uint64_t *value) {
    uint32_t bound = 0;
    uint32_t bound_copy = 0;
    int rc = read_bit(OTP_DEVINFO_BOUND, &bound);
    if (rc != OTP_OK) {
        return rc;
    }
    rc = read_bit(OTP_DEVINFO_BOUND + OTP_FIELD_COPY, &bound_copy);
    if (rc != OTP_OK) {
        return rc;
    }
    if (bound == 0 || bound_copy == 0) {
        return OTP_ERR_NOT_BINDED;
    }
    uint64_t first = 0;
    uint64_t second = 0;
    rc = read_u64(OTP_SOC_DEVINFO_1, &first);
    if (rc == OTP_OK) {
        rc = read_u64(OTP_SOC_DEVINFO_2, &second);
    }
    if (rc == OTP_OK) {
        *value = first | second;
    }
    return rc;
}

int otp_mgr_write_fuse_devinfo(uint64_t value) {
    uint32_t bound = 0;
    uint32_t bound_copy = 0;
    int rc = read_bit(OTP_DEVINFO_BOUND, &bound);
    if (rc != OTP_OK) {
        return rc;
    }
    if (bound == 1) {
        // A bound device answers 0 and keeps its fuses; a copy that disagrees is worth a line.
        if (read_bit(OTP_DEVINFO_BOUND + OTP_FIELD_COPY, &bound_copy) == OTP_OK &&
            bound_copy == 0) {
            VLOG("warning: devinfo bound bit 0xc50 set but its copy 0xe50 clear\n");
        }
        return OTP_OK;
    }
    rc = read_bit(OTP_DEVINFO_BOUND + OTP_FIELD_COPY, &bound_copy);
    if (rc != OTP_OK) {
        return rc;
    }
    if (bound_copy == 1) {
        VLOG("warning: devinfo bound bit 0xe50 set but 0xc50 clear\n");
        return OTP_OK;
    }
    rc = check_devinfo_blank(OTP_SOC_DEVINFO_1, "SOC_DEVINFO_1");
    if (rc != OTP_OK) {
        return rc;
    }
    rc = check_devinfo_blank(OTP_SOC_DEVINFO_2, "SOC_DEVINFO_2");
    if (rc != OTP_OK) {
        return rc;
    }
    const uint32_t words[2] = {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
    rc = otp_ops->otp_program_bits(OTP_SOC_DEVINFO_1, words, 2);
    if (rc == OTP_OK) {
        rc = otp_ops->otp_program_bits(OTP_SOC_DEVINFO_2, words, 2);
    }
    if (rc == OTP_OK) {
        rc = otp_ops->otp_program_bit(OTP_DEVINFO_BOUND);
    }
    if (rc == OTP_OK) {
        rc = otp_ops->otp_program_bit(OTP_DEVINFO_BOUND + OTP_FIELD_COPY);
    }
    return rc;
}
