// The key service (hwkey) on "com.corvale.velka.hwkey" (its wire format: hwkey_msg.h):
// key slots, the per-channel state and the list of issued opaque handles, and the
// derivations.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>
#include <velka/vipc.h>

#include "app/vaultcore/hwkey_msg.h"

// ---- Key slots (the table is in hwkey_dev) ----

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

// The installed slot table; null and 0 until hwkey_install_keys.
extern const key_slot *key_slots;
extern size_t key_slot_cnt;

// Installs the slot table of hwkey_dev. Asserts that nothing was installed before.
void hwkey_install_keys(void);

// ---- Opaque handles ----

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

#define KEY_DESC_FUSE 0u   // 48 bytes of fuse key material, loaded as a black key
#define KEY_DESC_PLAIN 1u  // a plain key of 16, 24 or 32 bytes

// A type word followed by the key bytes (at most 48). The key is a flexible array, so
// that sizeof counts the type word alone, as the size checks of the retrievers expect.
struct hwaes_fuse_key_desc {
    uint32_t type;
    uint8_t key[];
};
static_assert(sizeof(hwaes_fuse_key_desc) == 4);

// One per open channel of the port: the channel context.
struct hwkey_channel_state {
    handle_t chan;
    app_uuid peer;  // the client's identity as the IPC service library reported it
};

struct hwkey_list_link {
    hwkey_list_link *prev;
    hwkey_list_link *next;
};

// One per key slot whose opaque handle is issued, on one program-wide list in the order
// of issue. Lives no longer than its owning channel.
struct opaque_handle_node {
    const key_slot *slot;
    hwkey_channel_state *owner;
    uint8_t token[HWKEY_OPAQUE_HANDLE_SIZE];  // all zero until issued
    hwkey_list_link link;
};

// Walks the list: the first node (null for an empty list), then the one after node (null
// at the end).
opaque_handle_node *hwkey_node_first(void);
opaque_handle_node *hwkey_node_next(opaque_handle_node *node);
// A zero-filled node of slot owned by owner, appended at the tail; null when memory runs
// out.
opaque_handle_node *hwkey_new_node(const key_slot *slot, hwkey_channel_state *owner);
// The node of the slot, whatever channel owns it, or null.
opaque_handle_node *hwkey_find_node(const key_slot *slot);
// Wipes the node's token, unlinks the node and frees it.
void hwkey_drop_node(opaque_handle_node *node);

// ---- Service ----

int hwkey_open_channel(const port_def *port, handle_t chan, const app_uuid *peer, void **ctx);
int hwkey_serve_request(const port_def *port, handle_t chan, void *ctx);
void hwkey_close_channel(void *ctx);

// Registers the service on port with its callbacks and no channel limit. A failure is
// logged and returned.
int hwkey_start(vipc_handle_set *hset, const port_def *port);

// ---- Derivations ----

// An unversioned key of out_len bytes bound to client and context. Key-service status.
int derive_key_unversioned(const app_uuid *client, const uint8_t *context, size_t context_len,
                           uint8_t *out, size_t out_len);
// A key bound to client, context and rollback_versions[0]; shared keys are the anchor
// core's answer itself, unique keys that answer through the PRF. Key-service status.
int derive_key_versioned_v1(const app_uuid *client, bool shared, uint32_t rollback_version_source,
                            const int32_t rollback_versions[HWKEY_ROLLBACK_VERSION_COUNT],
                            const uint8_t *context, size_t context_len, uint8_t *out,
                            size_t out_len);
// The anchor core's exchange behind a versioned key, with its version source given as
// TESH_VERSION_RUNNING or TESH_VERSION_COMMITTED and version at most 255. client may be
// null (16 zero bytes). Builds the versioned-derivation buffer, asks the anchor core and,
// for a unique key, runs the PRF; wipes the buffer. On failure out_len bytes of out are
// zeroed and the status is HWKEY_STATUS_FAILED; HWKEY_STATUS_BAD_LENGTH when the context
// does not fit.
int hwkey_derive_versioned_tesh(const app_uuid *client, bool shared, uint32_t tesh_version_source,
                                uint32_t version, const uint8_t *context, size_t context_len,
                                uint8_t *out, size_t out_len);
// The current rollback version from the anchor core, or a negative status.
int read_rollback_version(uint32_t rollback_version_source);
