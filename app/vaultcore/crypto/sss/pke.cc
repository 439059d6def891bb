// Modular exponentiation in the engine's public-key unit. The operands go into the unit's
// slots, the processor adds r^2 mod n (the one constant the unit needs), and four
// sequencer steps compute the power: into Montgomery form, the exponentiation, out of the
// form, the final reduction.
#include "app/vaultcore/crypto/sss/pke.h"

#include <openssl/bn.h>

#include <cstdlib>

#include <velka/assert.h>
#include <velka/log.h>
#include <velka/types.h>

#include "app/vaultcore/crypto/sss/sss_io.h"
#include "app/vaultcore/crypto/sss/sss_regs.h"

#define LOG_TAG "pke"

namespace {

#define PKE_SLOT_MODULUS 0u
#define PKE_SLOT_EXPONENT 1u
#define PKE_SLOT_BASE 2u
#define PKE_SLOT_R2 3u
#define PKE_SLOT_RESULT 7u

// A modulus size: its configuration word and the exponent E of r^2 = 2^E mod n (twice the
// unit's Montgomery width).
struct pke_size {
    size_t modulus_len;
    uint32_t config;
    int r2_exponent;
};

const pke_size pke_sizes[] = {
    {128, 0x307, 2560},
    {256, 0x30f, 5120},
    {384, 0x50f, 7168},
    {512, 0x70f, 9216},
};

struct pke_step {
    uint32_t cmd;
    uint32_t operands;  // source 1, source 2, 0, destination
};

const pke_step pke_steps[] = {
    {0x3011, 0x02030004},  // slots 2, 3 -> 4: the base into Montgomery form
    {0x3411, 0x04010005},  // slots 4, 1 -> 5: the power
    {0x3111, 0x05000006},  // slot 5 -> 6: out of Montgomery form
    {0x3211, 0x06000007},  // slot 6 -> 7: the result
};

const pke_size *find_size(size_t modulus_len) {
    for (const pke_size &s : pke_sizes) {
        if (s.modulus_len == modulus_len) {
            return &s;
        }
    }
    return nullptr;
}

uint32_t slot_word(uint32_t slot, uint32_t word) {
    return SSS_PKE_SLOTS + SSS_PKE_SLOT_SIZE * slot + 4u * word;
}

void load_and_flag(uint32_t slot, const uint8_t *bytes, size_t len) {
    pke_load_operand(slot, bytes, len);
    sss_clrbits(SSS_PKE_OPERAND_FLAGS, 1u << slot);
}

// r^2 mod n = 2^E mod n, as exactly n_len big-endian bytes, into slot 3. 2^E is one bit:
// a plain reduction gives it without the cost of a modular exponentiation.
int load_r2(const uint8_t *n, size_t n_len, int r2_exponent) {
    BN_CTX *ctx = BN_CTX_new();
    if (ctx == nullptr) {
        VLOG("OpenSSL BIG NUMBER Allocation Failed.\n");
        return ERR_NO_MEM;
    }
    BN_CTX_start(ctx);
    BIGNUM *r = BN_CTX_get(ctx);
    BIGNUM *bn_n = BN_CTX_get(ctx);
    BIGNUM *r2 = BN_CTX_get(ctx);
    uint8_t *r2_bytes = nullptr;
    int rc = 0;
    if (r2 == nullptr) {
        VLOG("OpenSSL BIG NUMBER Allocation Failed.\n");
        rc = ERR_NO_MEM;
    } else if (!BN_set_bit(r, r2_exponent)) {
        VLOG("Setting openssl r exponent constant failed.\n");
        rc = ERR_GENERAL;
    } else if (BN_bin2bn(n, n_len, bn_n) == nullptr) {
        VLOG("Converting modulus to openSSL BIGNUM failed.\n");
        rc = ERR_GENERAL;
    } else if (!BN_nnmod(r2, r, bn_n, ctx)) {
        VLOG("Computing openssl r^2 mod m failed.\n");
        rc = ERR_GENERAL;
    } else if ((r2_bytes = (uint8_t *)malloc(n_len)) == nullptr) {
        VLOG("Allocating r2_bytes buffer failed.\n");
        rc = ERR_NO_MEM;
    } else if (!BN_bn2bin_padded(r2_bytes, n_len, r2)) {
        VLOG(
            "Loading r2_mod_m bytes as big endian from openSSL Big Number to Byte Array "
            "failed.\n");
        rc = ERR_GENERAL;
    } else {
        load_and_flag(PKE_SLOT_R2, r2_bytes, n_len);
    }
    free(r2_bytes);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return rc;
}

// Runs one sequencer step to its end; the unit's steps have no time limit.
void run_step(const pke_step &step) {
    sss_write(SSS_PKE_OPERANDS, step.operands);
    sss_write(SSS_PKE_PARAMS, SSS_PKE_PARAMS_VALUE);
    sss_write(SSS_PKE_CMD, step.cmd);
    while ((sss_read(SSS_PKE_CMD) & SSS_PKE_CMD_BUSY) != 0) {
    }
}

}  // namespace

void pke_load_operand(uint32_t slot, const uint8_t *bytes, size_t len) {
    VASSERT(len % 4 == 0 && len <= SSS_PKE_SLOT_SIZE);
    uint32_t words = (uint32_t)(len / 4);
    for (uint32_t i = 0; i < words; i++) {
        const uint8_t *p = bytes + len - 4u * (i + 1);
        uint32_t w = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
        sss_write(slot_word(slot, i), w);
    }
    for (uint32_t i = words; i < SSS_PKE_SLOT_WORDS; i++) {
        sss_write(slot_word(slot, i), 0);
    }
}

void pke_read_result(uint8_t *out, size_t len) {
    VASSERT(len % 4 == 0 && len <= SSS_PKE_SLOT_SIZE);
    uint32_t words = (uint32_t)(len / 4);
    for (uint32_t i = 0; i < words; i++) {
        uint32_t w = sss_read(slot_word(PKE_SLOT_RESULT, i));
        uint8_t *p = out + len - 4u * (i + 1);
        p[0] = (uint8_t)(w >> 24);
        p[1] = (uint8_t)(w >> 16);
        p[2] = (uint8_t)(w >> 8);
        p[3] = (uint8_t)w;
    }
}

int pke_check_operands(uint32_t e, const uint8_t *n, size_t n_len, size_t base_len,
                       size_t out_len) {
    if (e == 0 || base_len != n_len || n_len != out_len) {
        return ERR_BAD_ARGS;
    }
    if (find_size(n_len) == nullptr) {
        VLOG("Modulus size (%zu) not supported\n", n_len);
        return ERR_BAD_ARGS;
    }
    // An even modulus has no Montgomery form: the unit's result would be meaningless.
    if ((n[n_len - 1] & 1u) == 0) {
        VLOG("Modulus is even\n");
        return ERR_BAD_ARGS;
    }
    return 0;
}

int pke_mod_exp(uint32_t e, const uint8_t *n, size_t n_len, const uint8_t *base, size_t base_len,
                uint8_t *out, size_t out_len) {
    int rc = pke_check_operands(e, n, n_len, base_len, out_len);
    if (rc != 0) {
        return rc;
    }
    const pke_size *size = find_size(n_len);

    sss_write(SSS_PKE_CONFIG, size->config);
    load_and_flag(PKE_SLOT_MODULUS, n, n_len);
    sss_write(slot_word(PKE_SLOT_EXPONENT, 0), e);
    for (uint32_t i = 1; i < SSS_PKE_SLOT_WORDS; i++) {
        sss_write(slot_word(PKE_SLOT_EXPONENT, i), 0);
    }
    load_and_flag(PKE_SLOT_BASE, base, base_len);
    rc = load_r2(n, n_len, size->r2_exponent);
    if (rc != 0) {
        return rc;
    }

    for (const pke_step &step : pke_steps) {
        run_step(step);
    }
    pke_read_result(out, out_len);
    return 0;
}
