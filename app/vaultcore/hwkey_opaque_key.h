// Turning an opaque handle back into key material: all that the AES service needs of the
// key service.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>

#include "app/vaultcore/hwkey_msg.h"

#define KEY_DESC_FUSE 0u   // 48 bytes of fuse key material, loaded as a black key
#define KEY_DESC_PLAIN 1u  // a plain key of 16, 24 or 32 bytes

// A type word followed by the key bytes (at most 48). The key is a flexible array, so
// that sizeof counts the type word alone, as the size checks of the retrievers expect.
struct hwaes_fuse_key_desc {
    uint32_t type;
    uint8_t key[];
};
static_assert(sizeof(hwaes_fuse_key_desc) == 4);

#define HWKEY_FUSE_KEY_LEN 48u
// The largest key description: the type word and 48 bytes of fuse key material.
#define HWAES_FUSE_KEY_DESC_MAX (sizeof(hwaes_fuse_key_desc) + HWKEY_FUSE_KEY_LEN)

// Resolves token (HWKEY_OPAQUE_HANDLE_SIZE readable bytes) for reader into a
// hwaes_fuse_key_desc in kbuf. HWKEY_STATUS_NOT_FOUND unless the token is issued and
// reader may read its key; otherwise the key source's status.
int get_opaque_key(const app_uuid *reader, const char *token, uint8_t *kbuf, size_t kbuf_len,
                   size_t *klen);
