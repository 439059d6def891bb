// Key slots and the opaque key sources behind the handle slots: the types the slot table
// (hwkey_dev) is built of, which the service and the list of issued handles read.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>

struct key_slot;
// Writes the slot's output into kbuf and its length into *klen; returns a key-service
// status, or a negative platform status passed on unchanged.
typedef int (*key_slot_handler)(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen);

struct key_slot {
    const char *key_id;
    const app_uuid *uuid;  // the one client that may read the slot
    const void *priv;      // the slot's opaque_key_source, or null
    key_slot_handler handler;
};

struct opaque_key_source;
// Writes a hwaes_fuse_key_desc into kbuf and its length into *klen.
typedef int (*opaque_key_retriever)(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                                    size_t *klen);

struct opaque_key_source {
    const app_uuid *const *allowed_uuids;  // the readers that may resolve the handle
    size_t allowed_count;
    const void *priv;  // the retriever's data
    opaque_key_retriever retriever;
};
