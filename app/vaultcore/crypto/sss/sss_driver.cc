// Engine bring-up and the driver's entry points. Each operation checks that the engine
// is up and hands over to the block that carries it out.
#include "app/vaultcore/crypto/sss/sss_driver.h"

#include <velka/assert.h>
#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/mem.h>
#include <velka/smc.h>

#include "app/vaultcore/crypto/sss/aes.h"
#include "app/vaultcore/crypto/sss/keymgr.h"
#include "app/vaultcore/crypto/sss/sss_io.h"

#define LOG_TAG "sss"

#define SHA256_HASH_LEN 32u

namespace {

// No lock guards this state: the program has one thread, and sss_init alone writes these fields.
struct sss_state {
    bool initialized;
    uintptr_t fuse_cs;  // I/O region 23: mapped at bring-up, not read by the driver
    handle_t smc_chan;  // kept for the program's life, not used for any request
};

sss_state sss = {false, 0, NO_HANDLE};

// The region number travels in mmap's handle argument, which MMAP_IO_REGION marks as a region and
// not an open handle. Failure comes back as MMAP_FAILED, so callers must compare with that and not
// with null.
void *sss_map_region(uint32_t region, uint32_t size) {
    return mmap(nullptr, size, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION, (handle_t)region, 0);
}

// op is the entry point's own name, passed as __func__, so the log tells which operation came too
// early. Callers turn false into ERR_NOT_INIT before any register is touched.
bool sss_check_initialized(const char *op) {
    if (!sss.initialized) {
        VLOG("%s: SSS is not initialized", op);
        return false;
    }
    return true;
}

}  // namespace

// The initialized flag is set on the success path alone, so a failed bring-up leaves it false and
// a later call starts again from the connection.
int sss_init(void) {
    if (sss.initialized) {
        return 0;
    }
    sss.smc_chan = connect_port(SMC_PORT, CONNECT_AWAIT_PORT);
    // A missing SMC connection is logged and tolerated, since no operation sends a request over
    // it. Only a failed mapping makes the bring-up fail.
    if (sss.smc_chan < 0) {
        VLOG("failed (%d) to connect to SMC service\n", sss.smc_chan);
    }

    // Every mapping is attempted before any result is tested.
    void *engine = sss_map_region(SSS_REGION_ENGINE, SSS_REGION_ENGINE_SIZE);
    void *km_ctx = sss_map_region(SSS_REGION_KM_CTX, SSS_REGION_KM_CTX_SIZE);
    void *fuse_cs = sss_map_region(SSS_REGION_FUSE_CORSEL_SPARE, SSS_REGION_FUSE_CORSEL_SPARE_SIZE);
    if (engine == MMAP_FAILED || km_ctx == MMAP_FAILED || fuse_cs == MMAP_FAILED) {
        // The channel may hold a negative status from connect_port, which is no handle to close.
        // Resetting the field afterwards keeps a closed handle from staying in the state.
        if (sss.smc_chan >= 0) {
            close_handle(sss.smc_chan);
        }
        sss.smc_chan = NO_HANDLE;
        return ERR_BAD_HANDLE;
    }
    // The register bases must be in place before the initialized flag goes up, because that flag
    // is all the AES entry points test before they reach the registers.
    sss_io_attach((uintptr_t)engine, (uintptr_t)km_ctx);
    sss.fuse_cs = (uintptr_t)fuse_cs;
    sss.initialized = true;
    return 0;
}

// The RSA paddings are not built yet: each checks its arguments and the bring-up, then
// answers ERR_NOT_IMPLEMENTED. The AES operations hand over to the AES unit (aes.cc).

int crypto_aes_cbc_enc(uint8_t *ct, size_t ct_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv, size_t iv_len,
                       const uint8_t *pt, size_t pt_len) {
    // The assertions come before the bring-up test, so a null buffer trips them even when the
    // engine is not up.
    VASSERT(key);
    VASSERT(iv);
    VASSERT(ct);
    VASSERT(pt);
    if (!sss_check_initialized(__func__)) {
        return ERR_NOT_INIT;
    }
    // run_aes_cbc takes the input pair before the output pair, so encryption passes pt, then ct.
    // The last argument chooses the direction: true encrypts.
    return run_aes_cbc(key, key_len, iv, iv_len, pt, pt_len, ct, ct_len, SSS_AES_MODE_CBC, key_type,
                       true);
}

int crypto_aes_cbc_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv, size_t iv_len,
                       const uint8_t *ct, size_t ct_len) {
    VASSERT(key);
    VASSERT(iv);
    VASSERT(ct);
    VASSERT(pt);
    if (!sss_check_initialized(__func__)) {
        return ERR_NOT_INIT;
    }
    // The pairs are swapped against encryption: ct is now the input and pt the output. Mixing them
    // up would still compile wherever the buffers are writable.
    return run_aes_cbc(key, key_len, iv, iv_len, ct, ct_len, pt, pt_len, SSS_AES_MODE_CBC, key_type,
                       false);
}

// Unlike the CBC entry points, this one asserts no pointers: a request without AAD may bring a
// null aad with length 0, and it is passed on unchanged.
int crypto_aes_gcm_enc(uint8_t *tag, size_t tag_len, uint8_t *ct, size_t ct_len, const uint8_t *key,
                       size_t key_len, uint32_t key_type, uint32_t key_size_code, const uint8_t *iv,
                       size_t iv_len, const uint8_t *aad, size_t aad_len, const uint8_t *pt,
                       size_t pt_len) {
    if (!sss_check_initialized(__func__)) {
        return ERR_NOT_INIT;
    }
    // The tag buffer fills both tag positions of the call when encrypting.
    return run_aes_gcm(key, key_len, iv, iv_len, aad, aad_len, pt, pt_len, ct, ct_len, key_type,
                       tag, tag_len, tag, tag_len, true);
}

int crypto_aes_gcm_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv, size_t iv_len,
                       const uint8_t *aad, size_t aad_len, const uint8_t *tag, size_t tag_len,
                       const uint8_t *ct, size_t ct_len) {
    if (!sss_check_initialized(__func__)) {
        return ERR_NOT_INIT;
    }
    // Only the first tag position is filled here, with the caller's tag; the second gets null and
    // 0 because decryption hands no tag back.
    return run_aes_gcm(key, key_len, iv, iv_len, aad, aad_len, ct, ct_len, pt, pt_len, key_type,
                       tag, tag_len, nullptr, 0, false);
}

int crypto_rsaes_oaep_enc_sha256(uint32_t e, const uint8_t *n, size_t n_len, const uint8_t *pt,
                                 size_t pt_len, uint8_t *ct, size_t ct_len) {
    if (!sss_check_initialized(__func__)) {
        return ERR_NOT_INIT;
    }
    return ERR_NOT_IMPLEMENTED;
}

int crypto_rsassa_pkcs1_v1_5_verify_sha256(uint32_t e, const uint8_t *n, size_t n_len,
                                           const uint8_t *sig, size_t sig_len, const uint8_t *hash,
                                           size_t hash_len) {
    if (!sss_check_initialized(__func__)) {
        return ERR_NOT_INIT;
    }
    if (hash_len != SHA256_HASH_LEN) {
        return ERR_BAD_ARGS;
    }
    return ERR_NOT_IMPLEMENTED;
}

// No initialised check: the key service, the only caller, is registered only after the
// bring-up succeeded.
int crypto_derive_rek_key(uint8_t *out, uint32_t out_len, const uint8_t *data, uint32_t data_len,
                          const uint8_t *label, uint32_t label_len, uint32_t prf_type) {
    // Before sss_init the register bases are still zero, so a new caller of this function must
    // keep to the same order or add the check.
    return keymgr_prf(out, out_len, data, data_len, label, label_len, prf_type);
}

// Once true, the answer stays true for the program's life: nothing here clears the flag.
bool sss_is_initialized(void) {
    return sss.initialized;
}
