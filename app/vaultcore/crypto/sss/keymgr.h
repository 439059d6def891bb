// The engine's key manager: the PRF under the built-in key, and black keys imported under
// a root key that it derives from two words of the key-manager context region.
#pragma once

#include <cstddef>
#include <cstdint>

#define KEYMGR_PRF_MAX_LEN 512u

// The PRF (crypto_derive_rek_key goes straight here).
int keymgr_prf(uint8_t *out, uint32_t out_len, const uint8_t *data, uint32_t data_len,
               const uint8_t *label, uint32_t label_len, uint32_t prf_type);

// Derives the root key, imports the 48-byte black key and loads it as the AES unit's key.
// red_key_size must be 32. 0, ERR_BAD_ARGS, ERR_TIME_LIMIT or ERR_BAD_STATE.
int keymgr_load_black_key(const uint8_t *key, size_t key_len, uint32_t red_key_size);

// Destroys the AES key held by the key manager. 0, ERR_TIME_LIMIT or ERR_BAD_STATE.
int keymgr_destroy_aes_key(void);
