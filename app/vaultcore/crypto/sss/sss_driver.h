// Driver of the SSS crypto engine, as the services see it: bring-up and the crypto
// operations. One operation at a time on the program's one thread; every operation
// programs the engine, polls it to the end and returns. The driver keeps no pointer to a
// caller's buffer after a call. The engine's blocks reach its registers through sss_io.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>

#include "app/vaultcore/crypto/sss/sss_key_types.h"

// I/O regions of the engine in this program, which sss_init maps.
#define SSS_REGION_ENGINE 24u
#define SSS_REGION_ENGINE_SIZE 0x10000u
#define SSS_REGION_KM_CTX 25u
#define SSS_REGION_KM_CTX_SIZE 0x1000u
#define SSS_REGION_FUSE_CORSEL_SPARE 23u
#define SSS_REGION_FUSE_CORSEL_SPARE_SIZE 0x1000u

// Maps the engine's regions and connects to the SMC port. 0, or ERR_BAD_HANDLE when a
// region can't be mapped. A second call after success does nothing and returns 0.
int sss_init(void);
// Whether sss_init has succeeded.
bool sss_is_initialized(void);

// AES-CBC. The results are the input length on success or a negative status. The key
// size code is accepted and not used: the key type and length decide the key size.
int crypto_aes_cbc_enc(uint8_t *ct, size_t ct_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv, size_t iv_len,
                       const uint8_t *pt, size_t pt_len);
int crypto_aes_cbc_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv, size_t iv_len,
                       const uint8_t *ct, size_t ct_len);

// AES-GCM. Decryption answers ERR_FAULT when the tag does not match.
int crypto_aes_gcm_enc(uint8_t *tag, size_t tag_len, uint8_t *ct, size_t ct_len, const uint8_t *key,
                       size_t key_len, uint32_t key_type, uint32_t key_size_code, const uint8_t *iv,
                       size_t iv_len, const uint8_t *aad, size_t aad_len, const uint8_t *pt,
                       size_t pt_len);
int crypto_aes_gcm_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv, size_t iv_len,
                       const uint8_t *aad, size_t aad_len, const uint8_t *tag, size_t tag_len,
                       const uint8_t *ct, size_t ct_len);

// RSA-OAEP with SHA-256: 0 or a negative status; the ciphertext has the modulus length
// (ct_len is not used).
int crypto_rsaes_oaep_enc_sha256(uint32_t e, const uint8_t *n, size_t n_len, const uint8_t *pt,
                                 size_t pt_len, uint8_t *ct, size_t ct_len);
// PKCS #1 v1.5 verification with SHA-256: 0 when the signature verifies, ERR_INVALID
// when it does not, ERR_BAD_ARGS for a hash length other than 32, else a negative status.
int crypto_rsassa_pkcs1_v1_5_verify_sha256(uint32_t e, const uint8_t *n, size_t n_len,
                                           const uint8_t *sig, size_t sig_len, const uint8_t *hash,
                                           size_t hash_len);

// The key manager's PRF: fills exactly out_len bytes (1 to 512) from data under the
// built-in key, with label; prf_type must be 0. 0 or a negative status; out is left
// untouched on failure. "rek" is that built-in key, the root encryption key: the 256-bit
// PRF key the key manager loads as its AES key for each block (deploy_prf_key_words),
// under which every key of the key service is derived. It is not the root key that a
// black-key load derives from the key-manager context region.
int crypto_derive_rek_key(uint8_t *out, uint32_t out_len, const uint8_t *data, uint32_t data_len,
                          const uint8_t *label, uint32_t label_len, uint32_t prf_type);
