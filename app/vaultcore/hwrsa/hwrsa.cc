#define LOG_TAG "hwrsa"

#include <velka/log.h>
#include <velka/types.h>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/hwrsa/srv.h"

namespace {

// The modulus lengths the service admits; the engine serves only some of them.
#define HWRSA_MIN_MODULUS_LEN 128u
#define HWRSA_MAX_MODULUS_LEN 512u
#define HWRSA_OAEP_OVERHEAD 66u

bool given(size_t len, const char *name) {
    if (len == 0) {
        VLOG("%s argument is missing\n", name);
        return false;
    }
    return true;
}

bool exponent_given(uint32_t e_in) {
    if (e_in == 0) {
        VLOG("e_in argument is zero\n");
        return false;
    }
    return true;
}

bool modulus_len_valid(size_t len) {
    if (len < HWRSA_MIN_MODULUS_LEN || len > HWRSA_MAX_MODULUS_LEN) {
        VLOG("Public Modulus n length is invalid\n");
        return false;
    }
    return true;
}

}  // namespace

int hwrsa_encrypt(const hwrsa_item *pt_in, const hwrsa_item *n_in, uint32_t e_in,
                  const hwrsa_out_item *ct_out) {
    if (!given(pt_in->len, "pt_in") || !given(n_in->len, "n_in") || !exponent_given(e_in) ||
        !given(ct_out->len, "ct_out") || !modulus_len_valid(n_in->len)) {
        return ERR_BAD_ARGS;
    }
    if (pt_in->len > n_in->len - HWRSA_OAEP_OVERHEAD) {
        VLOG("Plaintext too long to be accurately covered by encryption\n");
        return ERR_BAD_ARGS;
    }
    if (ct_out->len != n_in->len) {
        VLOG("Ciphertext buffer not large enough to hold result.\n");
        return ERR_BAD_ARGS;
    }
    int rc = crypto_rsaes_oaep_enc_sha256(e_in, n_in->addr, n_in->len, pt_in->addr, pt_in->len,
                                          ct_out->addr, ct_out->len);
    if (rc != 0) {
        VLOG("encrypt failed: %d\n", rc);
    }
    return rc;
}

int hwrsa_verify(const hwrsa_item *n_in, uint32_t e_in, const hwrsa_item *hash_in,
                 const hwrsa_item *sign_in) {
    if (!given(n_in->len, "n_in") || !exponent_given(e_in) || !given(hash_in->len, "hash_in") ||
        !given(sign_in->len, "sign_in") || !modulus_len_valid(n_in->len)) {
        return ERR_BAD_ARGS;
    }
    int rc = crypto_rsassa_pkcs1_v1_5_verify_sha256(e_in, n_in->addr, n_in->len, sign_in->addr,
                                                    sign_in->len, hash_in->addr, hash_in->len);
    if (rc != 0) {
        VLOG("crypto_rsassa_pkcs1_v1_5_verify_sha256 failed %d\n", rc);
    }
    return rc;
}
