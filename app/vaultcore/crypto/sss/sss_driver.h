// Driver of the SSS crypto engine: bring-up and the operations the services use.
// One operation at a time on the program's one thread; every operation programs the
// engine, polls it to the end and returns. The driver keeps no pointer to a caller's
// buffer after a call.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>

// Engine key types (the key_type argument of the AES operations).
#define SSS_KEY_PLAIN 1u  // a plain AES key of 16, 24 or 32 bytes
#define SSS_KEY_BLACK 3u  // a 48-byte black key, imported by the key manager as AES-256

#define SSS_BLACK_KEY_LEN 48u

// I/O regions of the engine in this program.
#define SSS_REGION_ENGINE 24u
#define SSS_REGION_ENGINE_SIZE 0x10000u
#define SSS_REGION_KM_CTX 25u
#define SSS_REGION_KM_CTX_SIZE 0x1000u
#define SSS_REGION_FUSE_CORSEL_SPARE 23u
#define SSS_REGION_FUSE_CORSEL_SPARE_SIZE 0x1000u

// Maps the engine's regions and connects to the SMC port. 0, or ERR_BAD_HANDLE when a
// region can't be mapped. A second call after success does nothing and returns 0.
int sss_init(void);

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
// untouched on failure.
int crypto_derive_rek_key(uint8_t *out, uint32_t out_len, const uint8_t *data, uint32_t data_len,
                          const uint8_t *label, uint32_t label_len, uint32_t prf_type);

// ---- Engine access for the driver's own blocks (AES unit, key manager, PKE) ----

// Read budgets of the engine's waits.
#define SSS_KM_POLL_BUDGET 16777215u
#define SSS_AES_DMA_POLL_BUDGET 1048575u

bool sss_is_initialized(void);
uint32_t sss_read(uint32_t offset);
void sss_write(uint32_t offset, uint32_t value);
void sss_setbits(uint32_t offset, uint32_t bits);
void sss_clrbits(uint32_t offset, uint32_t bits);
// A word of the key-manager context region (I/O region 25).
uint32_t sss_km_ctx_read(uint32_t offset);

// Counted polls of one register: at most budget reads. Each returns 0 once the condition
// holds or ERR_TIME_LIMIT when the reads run out; *last (may be null) gets the last value.
int sss_poll_any(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last);
int sss_poll_all(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last);
int sss_poll_clear(uint32_t offset, uint32_t mask, uint32_t budget, uint32_t *last);
