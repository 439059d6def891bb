// What the AES service takes from the engine driver and the deployment configuration.
#pragma once

#include <velka/types.h>

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/crypto/sss/aes_deps.h"

int crypto_aes_cbc_enc(uint8_t *ct, size_t ct_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size, const uint8_t *iv, size_t iv_len,
                       const uint8_t *pt, size_t pt_len);
int crypto_aes_cbc_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size, const uint8_t *iv, size_t iv_len,
                       const uint8_t *ct, size_t ct_len);
int crypto_aes_gcm_enc(uint8_t *tag, size_t tag_len, uint8_t *ct, size_t ct_len, const uint8_t *key,
                       size_t key_len, uint32_t key_type, uint32_t key_size, const uint8_t *iv,
                       size_t iv_len, const uint8_t *aad, size_t aad_len, const uint8_t *pt,
                       size_t pt_len);
int crypto_aes_gcm_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size, const uint8_t *iv, size_t iv_len,
                       const uint8_t *aad, size_t aad_len, const uint8_t *tag, size_t tag_len,
                       const uint8_t *ct, size_t ct_len);

// The AES service's own identity, the reader of every opaque key.
extern const app_uuid hwaes_reader_uuid;
