// The key service's eight key slots and the opaque key handles of five of them: issuing a
// handle (a random 31-character token) and resolving it for a permitted reader into a key
// description.
#pragma once

#include <velka/types.h>

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/hwkey_deps.h"

#define HWKEY_SLOT_COUNT 8u

struct opaque_key_source;
typedef uint32_t (*opaque_key_retriever)(const opaque_key_source *src, uint8_t *kbuf,
                                         size_t kbuf_len, size_t *klen);

// The readers that may resolve a handle, and how its key material is obtained.
struct opaque_key_source {
    const app_uuid *const *allowed_uuids;
    size_t allowed_count;
    const void *priv;
    opaque_key_retriever retriever;
};

struct wrapped_key_data;
typedef uint32_t (*wrapping_key_getter)(const wrapped_key_data *data, uint8_t *kbuf,
                                        size_t kbuf_len, size_t *klen);

// A key stored as a 16-byte IV followed by its AES-CBC ciphertext under the wrapping key.
struct wrapped_key_data {
    const uint8_t *encrypted_key;
    const uint32_t *encrypted_key_size_ptr;
    uint32_t unused;
    wrapping_key_getter get_wrapping_key;
};

struct versioned_key_data {
    uint32_t rollback_version;
};

extern const key_slot hwkey_slot_table[HWKEY_SLOT_COUNT];

// Handler of the five handle slots: issues the slot's token into kbuf.
uint32_t get_key_handle(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen);

// Resolves a token for a reader: the retriever's status, or HWKEY_STATUS_NOT_FOUND. The
// caller provides 32 readable bytes at token.
uint32_t get_opaque_key(const app_uuid *reader, const char *token, uint8_t *kbuf, size_t kbuf_len,
                        size_t *klen);

bool is_empty_token(const char *access_token);
bool is_allowed_to_read_opaque_key(const app_uuid *reader, const opaque_handle_node *handle);

// Retrievers of the five sources.
uint32_t get_bk_key_opaque(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                           size_t *klen);
uint32_t get_derived_key_opaque_adapter(const opaque_key_source *src, uint8_t *kbuf,
                                        size_t kbuf_len, size_t *klen);
uint32_t get_tasklift_key_opaque_derived(const opaque_key_source *src, uint8_t *kbuf,
                                         size_t kbuf_len, size_t *klen);
uint32_t hwkey_get_derived_key(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                               size_t *klen);
