// The issued opaque handles: one program-wide list of nodes in the order of issue, one per
// handle slot whose token is out, each owned by the channel that obtained it. Issuing a
// token (get_key_handle), resolving one (get_opaque_key) and dropping a closed channel's
// tokens all work on this list; the key service and the slot table both use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/hwkey_msg.h"
#include "app/vaultcore/hwkey_slots.h"

// The owning channel's state (hwkey_srv.h); the list keeps only its address.
struct hwkey_channel_state;

struct hwkey_list_link {
    hwkey_list_link *prev;
    hwkey_list_link *next;
};

// One per key slot whose opaque handle is issued. Lives no longer than its owning channel.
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
// Drops every node that owner holds: its channel is closing.
void hwkey_drop_nodes_of(const hwkey_channel_state *owner);

// Runs slot's handler for the channel owner. A handle slot (handler get_key_handle) gets
// its node first, owned by owner, unless one exists already; when that allocation fails
// the handler is not called and the status is HWKEY_STATUS_FAILED.
int hwkey_run_slot_handler(const key_slot *slot, hwkey_channel_state *owner, uint8_t *kbuf,
                           size_t kbuf_len, size_t *klen);

// Slot handler of the handle slots: issues the slot's token into kbuf. Called through
// hwkey_run_slot_handler, which makes sure that the slot's node exists.
int get_key_handle(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen);
