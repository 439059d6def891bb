// Placeholder for what hwkey_srv, lpb_tesh and the deployment configuration provide.
#pragma once

#include <velka/types.h>

#include <cstddef>
#include <cstdint>

#define HWKEY_STATUS_OK 0u
#define HWKEY_STATUS_FAILED 1u
#define HWKEY_STATUS_INVALID 2u
#define HWKEY_STATUS_BAD_LENGTH 3u
#define HWKEY_STATUS_UNSUPPORTED 4u
#define HWKEY_STATUS_NOT_FOUND 5u
#define HWKEY_STATUS_EXISTS 6u
#define HWKEY_OPAQUE_HANDLE_SIZE 32u

struct key_slot;
typedef uint32_t (*key_slot_handler)(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len,
                                     size_t *klen);
struct key_slot {
    const char *key_id;
    const app_uuid *uuid;
    const void *priv;
    key_slot_handler handler;
};
struct hwkey_channel_state;
struct opaque_handle_node {
    const key_slot *slot;
    hwkey_channel_state *owner;
    char token[HWKEY_OPAQUE_HANDLE_SIZE];
    opaque_handle_node *prev;
    opaque_handle_node *next;
};
opaque_handle_node *hwkey_find_handle_node(const key_slot *slot);
void hwkey_remove_handle_node(opaque_handle_node *node);
opaque_handle_node *hwkey_handle_nodes_first(void);
opaque_handle_node *hwkey_handle_nodes_next(opaque_handle_node *node);

int lpb_tesh_call(const void *part1, size_t len1, const void *part2, size_t len2, const void *part3,
                  size_t len3, void *payload, size_t payload_capacity, size_t *payload_len);
#define TESH_OP_DERIVE_VERSIONED 4u
#define TESH_VERSION_RUNNING 1u

extern const app_uuid tasklift_client_uuid;
extern const app_uuid mienward_client_uuid;
extern const app_uuid sealforge_client_uuid;
extern const app_uuid pelmor_rescue_client_uuid;
extern const app_uuid hwaes_reader_uuid;
extern const uint8_t tasklift_wrapped_key1[32];
extern const uint8_t mienward_wrapped_key1[48];
