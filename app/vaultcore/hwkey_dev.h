// Key slots and the stored key material behind the opaque handles: the slot table, the
// key sources that turn a resolved handle into a key description, and the stored key
// material they read (fuse key material from two fuse regions, a software wrapping key
// from ROM data, read on each use: map, read, unmap).
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/hwkey_opaque_key.h"
#include "app/vaultcore/hwkey_slots.h"

// I/O regions that hold stored key material.
#define FUSE_SW_CUSTOM_CONFIG_1 20u
#define ROM_HEAP 21u
#define FUSE_CORSEL_SPARE 23u
#define HWKEY_STORED_REGION_SIZE 4096u

// The slot table, and its number of entries in *count.
const key_slot *hwkey_slot_table(size_t *count);

// Retriever of the wrapped keys: KEY_DESC_PLAIN and the key unwrapped from the source's
// wrapped_key_data. 0, 1, or 3 when kbuf can't hold the key.
int get_derived_key_opaque_adapter(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                                   size_t *klen);

// The fuse key material: KEY_DESC_FUSE and its 48 bytes (52 bytes in all).
int get_bk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen);
