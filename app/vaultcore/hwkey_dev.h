// Key slots and opaque key handles: the slot table, the issuing of handles and their
// resolution into key descriptions, and the stored key material behind them (fuse key
// material from two fuse regions, a software wrapping key from ROM data, read on each use:
// map, read, unmap).
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/hwkey_srv.h"

// I/O regions that hold stored key material.
#define FUSE_SW_CUSTOM_CONFIG_1 20u
#define ROM_HEAP 21u
#define FUSE_CORSEL_SPARE 23u
#define HWKEY_STORED_REGION_SIZE 4096u

#define HWKEY_FUSE_KEY_LEN 48u
#define HWKEY_SWK_LEN 32u
// The largest key description: the type word and 48 bytes of fuse key material.
#define HWAES_FUSE_KEY_DESC_MAX (sizeof(hwaes_fuse_key_desc) + HWKEY_FUSE_KEY_LEN)

// The slot table, and its number of entries in *count.
const key_slot *hwkey_slot_table(size_t *count);

// Slot handler of the handle slots: issues the slot's token into kbuf. Needs the slot's
// node to exist.
int get_key_handle(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen);

// Resolves token (32 readable bytes) for reader into a hwaes_fuse_key_desc in kbuf.
// HWKEY_STATUS_NOT_FOUND unless the token is issued and reader may read its key.
int get_opaque_key(const app_uuid *reader, const char *token, uint8_t *kbuf, size_t kbuf_len,
                   size_t *klen);

bool is_empty_token(const uint8_t *access_token);
bool is_allowed_to_read_opaque_key(const app_uuid *reader, const opaque_handle_node *handle);

// A key stored as a 16-byte IV followed by its AES-CBC ciphertext under a wrapping key.
struct wrapped_key_data;
typedef int (*wrapping_key_getter)(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                                   size_t *klen);
struct wrapped_key_data {
    const uint8_t *encrypted_key;
    const uint32_t *encrypted_key_size_ptr;
    uint32_t unused;
    wrapping_key_getter get_wrapping_key;
};

struct versioned_key_data {
    uint32_t rollback_version;
};

// Retrievers of the five opaque key sources.
int get_bk_key_opaque(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len, size_t *klen);
int get_derived_key_opaque_adapter(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                                   size_t *klen);
int get_tasklift_key_opaque_derived(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                                    size_t *klen);
// Unwraps data's key into kbuf: 0, 1 or 3 (output space too small).
int hwkey_get_derived_key(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                          size_t *klen);

// The stored key material: KEY_DESC_FUSE and the 48 bytes of fuse key material (52 bytes),
// and the 32-byte software wrapping key.
int get_bk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen);
int get_swk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen);
