// Key manager: the PRF under the built-in key and black-key import. Every key the key
// manager loads is destroyed again before the operation that loaded it returns.
#include "app/vaultcore/crypto/sss/keymgr.h"

#include <cstring>

#include <velka/log.h>
#include <velka/types.h>

#include "app/vaultcore/crypto/sss/sss_io.h"
#include "app/vaultcore/crypto/sss/sss_regs.h"
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/secure_wipe.h"

#define LOG_TAG "sss_km"

#define PRF_BLOCK_LEN 16u
#define PRF_MSG_OVERHEAD 6u  // counter, separator byte, u32 bit length
#define ROOT_CTX_LEN (SSS_KM_ROOT_CTX_WORDS * 4u)

// Mode bits of the key-manager mode word.
#define KM_MODE_PRF_CLEAR 0x68u   // bits 3, 5, 6
#define KM_MODE_ROOT_CLEAR 0x60u  // bits 5, 6
#define KM_MODE_ROOT_SET 0x48u    // bits 3, 6

namespace {

int km_wait_idle(void) {
    int rc = sss_poll_clear(SSS_KM_STATUS, SSS_KM_STATUS_BUSY, SSS_KM_POLL_BUDGET, nullptr);
    if (rc != 0) {
        VLOG("timeout when waiting for KM idle\n");
    }
    return rc;
}

int km_wait_bits(uint32_t mask, uint32_t *status) {
    int rc = sss_poll_any(SSS_KM_STATUS, mask, SSS_KM_POLL_BUDGET, status);
    if (rc != 0) {
        VLOG("timeout when waiting for KM status 0x%x\n", mask);
    }
    return rc;
}

int aes_wait_bit(uint32_t bit) {
    int rc = sss_poll_any(SSS_AES_STATUS, bit, SSS_KM_POLL_BUDGET, nullptr);
    if (rc != 0) {
        VLOG("timeout when waiting for AES status 0x%x\n", bit);
    }
    return rc;
}

void km_enable(uint32_t mode_clear, uint32_t mode_set) {
    sss_setbits(SSS_KM_ENABLE, 1u);
    uint32_t mode = sss_read(SSS_KM_MODE);
    sss_write(SSS_KM_MODE, (mode & ~mode_clear) | mode_set);
}

// Writes a command's inputs into the key manager's registers, once it is idle.
typedef void (*km_inputs_writer)(const void *arg);

// One key-manager command: wait idle, write the inputs (write may be null), write cmd,
// wait for any bit of done_or_error, acknowledge those bits. 0, or ERR_TIME_LIMIT when a
// wait ran out (*issued then tells whether cmd was written). *status gets the status word
// that ended the wait; the caller reads the outcome from it.
int km_command(uint32_t cmd, km_inputs_writer write, const void *arg, uint32_t done_or_error,
               uint32_t *status, bool *issued = nullptr) {
    *status = 0;
    if (issued) {
        *issued = false;
    }
    int rc = km_wait_idle();
    if (rc != 0) {
        return rc;
    }
    if (write) {
        write(arg);
    }
    sss_write(SSS_KM_CMD, cmd);
    if (issued) {
        *issued = true;
    }
    rc = km_wait_bits(done_or_error, status);
    if (rc != 0) {
        return rc;
    }
    sss_write(SSS_KM_STATUS, *status & done_or_error);
    return 0;
}

// The built-in PRF key. Its words exist only in a local array that is wiped as soon as
// they are written.
void km_write_prf_key(const void *) {
    km_enable(KM_MODE_PRF_CLEAR, 0);
    uint32_t words[SSS_KM_PRF_KEY_WORDS];
    deploy_prf_key_words(words);
    for (uint32_t i = 0; i < SSS_KM_PRF_KEY_WORDS; i++) {
        sss_write(SSS_KM_PRF_KEY + 4 * i, words[i]);
    }
    secure_wipe(words, sizeof(words));
}

// Loads the built-in PRF key as the AES key.
int km_load_prf_key(void) {
    uint32_t status = 0;
    bool issued = false;
    int rc = km_command(SSS_KM_CMD_LOAD_PRF_KEY, km_write_prf_key, nullptr, SSS_KM_STATUS_DONE,
                        &status, &issued);
    if (rc != 0) {
        if (issued) {
            VLOG("fail to load user key data, status 0x%x\n", 0u);
        }
        return rc;
    }
    if ((status & SSS_KM_STATUS_KEY_PRESENT) == 0) {
        VLOG("Fail to load load key\n");
        keymgr_destroy_aes_key();
        return ERR_BAD_STATE;
    }
    return 0;
}

// Feeds the message through the PRF mode and reads one 16-byte block of output.
int km_run_prf_block(const uint8_t *msg, uint32_t msg_len, uint8_t *block_out) {
    sss_write(SSS_AES_CTRL, SSS_AES_CTRL_PRF);
    sss_write(SSS_AES_TEXT_LEN_LO, msg_len);
    for (uint32_t off = 0; off < msg_len; off += PRF_BLOCK_LEN) {
        int rc = aes_wait_bit(SSS_AES_STATUS_INPUT_READY);
        if (rc != 0) {
            return rc;
        }
        for (uint32_t w = 0; w < 4; w++) {
            uint32_t word = 0;
            memcpy(&word, msg + off + 4 * w, sizeof(word));
            sss_write(SSS_AES_DATA_IN + 4 * w, word);
        }
    }
    int rc = aes_wait_bit(SSS_AES_STATUS_DONE);
    if (rc != 0) {
        return rc;
    }
    for (uint32_t w = 0; w < 4; w++) {
        uint32_t word = sss_read(SSS_AES_DATA_OUT + 4 * w);
        memcpy(block_out + 4 * w, &word, sizeof(word));
    }
    sss_write(SSS_AES_STATUS, SSS_AES_STATUS_DONE);
    return 0;
}

int km_prf_blocks(uint8_t *msg, uint32_t msg_len, uint8_t *obuf, uint32_t out_len) {
    uint32_t blocks = (out_len + PRF_BLOCK_LEN - 1) / PRF_BLOCK_LEN;
    for (uint32_t b = 0; b < blocks; b++) {
        int rc = km_load_prf_key();
        if (rc == 0) {
            rc = km_run_prf_block(msg, msg_len, obuf + b * PRF_BLOCK_LEN);
            if (rc != 0) {
                keymgr_destroy_aes_key();
            }
        }
        if (rc != 0) {
            VLOG("fail to run prf\n");
            return rc;
        }
        keymgr_destroy_aes_key();
        msg[0]++;
    }
    return 0;
}

}  // namespace

int keymgr_prf(uint8_t *out, uint32_t out_len, const uint8_t *data, uint32_t data_len,
               const uint8_t *label, uint32_t label_len, uint32_t prf_type) {
    if (prf_type != 0) {
        VLOG("Unsupported prf type: %d\n", (int)prf_type);
        return ERR_BAD_ARGS;
    }
    if (out_len == 0 || out_len > KEYMGR_PRF_MAX_LEN) {
        VLOG("bad output length %d\n", (int)out_len);
        return ERR_BAD_ARGS;
    }

    uint8_t msg[KEYMGR_PRF_MAX_LEN] = {};
    uint8_t obuf[KEYMGR_PRF_MAX_LEN] = {};
    int rc = 0;
    // Each length alone first, so that their sum can't wrap.
    if (data_len > KEYMGR_PRF_MAX_LEN || label_len > KEYMGR_PRF_MAX_LEN ||
        data_len + label_len + PRF_MSG_OVERHEAD > KEYMGR_PRF_MAX_LEN) {
        rc = ERR_BAD_ARGS;
    } else if ((data_len && !data) || (label_len && !label) || !out) {
        rc = ERR_BAD_ARGS;
    } else {
        uint32_t msg_len = data_len + label_len + PRF_MSG_OVERHEAD;
        uint32_t bits = out_len * 8u;
        msg[0] = 1;
        if (data_len) {
            memcpy(msg + 1, data, data_len);
        }
        msg[1 + data_len] = 0;
        if (label_len) {
            memcpy(msg + 2 + data_len, label, label_len);
        }
        for (uint32_t i = 0; i < 4; i++) {
            msg[2 + data_len + label_len + i] = (uint8_t)(bits >> (8 * i));
        }
        rc = km_prf_blocks(msg, msg_len, obuf, out_len);
        if (rc == 0) {
            memcpy(out, obuf, out_len);
        }
    }
    secure_wipe(msg, sizeof(msg));
    secure_wipe(obuf, sizeof(obuf));
    return rc;
}

namespace {

// The root-key context: ROOT_CTX_LEN bytes at arg.
void km_write_root_ctx(const void *arg) {
    const auto *ctx = static_cast<const uint8_t *>(arg);
    km_enable(KM_MODE_ROOT_CLEAR, KM_MODE_ROOT_SET);
    sss_write(SSS_KM_ROOT_CTX_LEN, ROOT_CTX_LEN);
    for (uint32_t i = 0; i < SSS_KM_ROOT_CTX_WORDS; i++) {
        uint32_t word = 0;
        memcpy(&word, ctx + 4 * i, 4);
        sss_write(SSS_KM_ROOT_CTX + 4 * i, word);
    }
}

// The black key at arg: its twelve 4-byte groups, each a big-endian word.
void km_write_black_key(const void *arg) {
    const auto *key = static_cast<const uint8_t *>(arg);
    for (uint32_t i = 0; i < SSS_KM_BLACK_KEY_WORDS; i++) {
        const uint8_t *g = key + 4 * i;
        uint32_t word = ((uint32_t)g[0] << 24) | ((uint32_t)g[1] << 16) | ((uint32_t)g[2] << 8) |
                        (uint32_t)g[3];
        sss_write(SSS_KM_BLACK_KEY + 4 * i, word);
    }
}

int km_derive_root_key(void) {
    uint8_t ctx[ROOT_CTX_LEN] = {};
    uint32_t w0 = sss_km_ctx_read(SSS_KM_CTX_WORD0);
    uint32_t w1 = sss_km_ctx_read(SSS_KM_CTX_WORD1);
    memcpy(ctx, &w0, 4);
    memcpy(ctx + 4, &w1, 4);

    uint32_t status = 0;
    int rc = km_command(SSS_KM_CMD_DERIVE_ROOT_KEY, km_write_root_ctx, ctx,
                        SSS_KM_STATUS_DONE | SSS_KM_STATUS_ROOT_ERR, &status);
    if (rc == 0 && (status & SSS_KM_STATUS_DONE) == 0) {
        VLOG("Bad KM status 0x%x\n", status);
        rc = ERR_BAD_STATE;
    }
    if (rc != 0) {
        VLOG("fail to derive root key\n");
    }
    secure_wipe(ctx, sizeof(ctx));
    return rc;
}

int km_import_black_key(const uint8_t *key) {
    uint32_t status = 0;
    int rc = km_command(SSS_KM_CMD_IMPORT_BLACK_KEY, km_write_black_key, key,
                        SSS_KM_STATUS_DONE | SSS_KM_STATUS_IMPORT_ERR, &status);
    if (rc == 0 && (status & SSS_KM_STATUS_IMPORT_ERR)) {
        VLOG("failed to import blackkey, status 0x%x\n", status);
        rc = ERR_BAD_STATE;
    }
    if (rc != 0) {
        VLOG("fail to import black key\n");
        keymgr_destroy_aes_key();
    }
    return rc;
}

int km_load_red_key(void) {
    uint32_t status = 0;
    int rc = km_command(SSS_KM_CMD_LOAD_RED_KEY, nullptr, nullptr,
                        SSS_KM_STATUS_DONE | SSS_KM_STATUS_RED_KEY_ERR, &status);
    if (rc == 0) {
        if (status & SSS_KM_STATUS_RED_KEY_ERR) {
            rc = ERR_BAD_STATE;
        } else if ((status & SSS_KM_STATUS_KEY_PRESENT) == 0) {
            VLOG("failed to load red key, status 0x%x\n", status);
            rc = ERR_BAD_STATE;
        }
    }
    if (rc != 0) {
        VLOG("fail to load red key\n");
        keymgr_destroy_aes_key();
    }
    return rc;
}

}  // namespace

int keymgr_load_black_key(const uint8_t *key, size_t key_len, uint32_t red_key_size) {
    if (!key) {
        return ERR_BAD_ARGS;
    }
    if (key_len < SSS_BLACK_KEY_LEN || red_key_size != 32) {
        VLOG("bad black key length\n");
        return ERR_BAD_ARGS;
    }
    int rc = km_derive_root_key();
    if (rc == 0) {
        rc = km_import_black_key(key);
    }
    if (rc == 0) {
        rc = km_load_red_key();
    }
    return rc;
}

int keymgr_destroy_aes_key(void) {
    uint32_t status = 0;
    int rc = km_command(SSS_KM_CMD_DESTROY_AES_KEY, nullptr, nullptr, SSS_KM_STATUS_DONE, &status);
    if (rc != 0) {
        return rc;
    }
    if (status & SSS_KM_STATUS_KEY_PRESENT) {
        VLOG("Fail to destroy aes key\n");
        return ERR_BAD_STATE;
    }
    return 0;
}
