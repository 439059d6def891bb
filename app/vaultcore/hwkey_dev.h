// Key slots and opaque key handles: the slot table, the issuing of handles and their
// resolution into key descriptions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/hwkey_srv.h"

// The slot table, and its number of entries in *count.
const key_slot *hwkey_slot_table(size_t *count);

// Slot handler of the handle slots: issues the slot's token into kbuf. Needs the slot's
// node to exist.
int get_key_handle(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen);

// Resolves token (32 readable bytes) for reader into a hwaes_fuse_key_desc in kbuf.
// HWKEY_STATUS_NOT_FOUND unless the token is issued and reader may read its key.
int get_opaque_key(const app_uuid *reader, const char *token, uint8_t *kbuf, size_t kbuf_len,
                   size_t *klen);
