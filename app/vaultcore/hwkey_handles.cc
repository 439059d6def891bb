// The list of issued opaque handles: issuing a slot's token, resolving a token for a
// reader, and dropping the tokens of a closing channel.
#include "app/vaultcore/hwkey_handles.h"

#include <cstdlib>
#include <cstring>

#include <velka/assert.h>
#include <velka/hwrng.h>
#include <velka/log.h>

#include "app/vaultcore/hwkey_opaque_key.h"
#include "app/vaultcore/secure_wipe.h"

#define LOG_TAG "hwkey_srv"

#define TOKEN_DRAW_LEN 34u

namespace {

hwkey_list_link node_list = {&node_list, &node_list};

opaque_handle_node *node_of(hwkey_list_link *link) {
    return link == &node_list
               ? nullptr
               : reinterpret_cast<opaque_handle_node *>(reinterpret_cast<uint8_t *>(link) -
                                                        offsetof(opaque_handle_node, link));
}

void node_append(opaque_handle_node *node) {
    node->link.prev = node_list.prev;
    node->link.next = &node_list;
    node_list.prev->next = &node->link;
    node_list.prev = &node->link;
}

// Fills token with 31 non-zero random bytes and a NUL: 0 or the random service's status.
// A draw of 34 bytes with fewer than 31 non-zero ones is dropped and the token started over.
int draw_token(uint8_t *token) {
    uint8_t draw[TOKEN_DRAW_LEN];
    size_t filled = 0;
    int rc = 0;
    while (filled < HWKEY_OPAQUE_HANDLE_SIZE - 1) {
        rc = hwrng_read_bytes(draw, sizeof(draw));
        if (rc != 0) {
            break;
        }
        filled = 0;
        for (size_t i = 0; i < sizeof(draw) && filled < HWKEY_OPAQUE_HANDLE_SIZE - 1; i++) {
            if (draw[i] != 0) {
                token[filled++] = draw[i];
            }
        }
    }
    token[HWKEY_OPAQUE_HANDLE_SIZE - 1] = 0;
    secure_wipe(draw, sizeof(draw));
    return rc;
}

bool is_empty_token(const uint8_t *access_token) {
    if (access_token[0] == 0) {
        return true;
    }
    VASSERT(strnlen((const char *)access_token, HWKEY_OPAQUE_HANDLE_SIZE) ==
            HWKEY_OPAQUE_HANDLE_SIZE - 1);
    return false;
}

bool is_allowed_to_read_opaque_key(const app_uuid *reader, const opaque_handle_node *handle) {
    VASSERT(handle);
    const key_slot *slot = handle->slot;
    VASSERT(slot);
    const auto *src = (const opaque_key_source *)slot->priv;
    if (src == nullptr) {
        return false;
    }
    for (size_t i = 0; i < src->allowed_count; i++) {
        if (memcmp(reader->bytes, src->allowed_uuids[i]->bytes, sizeof(reader->bytes)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

opaque_handle_node *hwkey_node_first(void) {
    return node_of(node_list.next);
}

opaque_handle_node *hwkey_node_next(opaque_handle_node *node) {
    return node_of(node->link.next);
}

opaque_handle_node *hwkey_find_node(const key_slot *slot) {
    for (opaque_handle_node *n = hwkey_node_first(); n; n = hwkey_node_next(n)) {
        if (n->slot == slot) {
            return n;
        }
    }
    return nullptr;
}

opaque_handle_node *hwkey_new_node(const key_slot *slot, hwkey_channel_state *owner) {
    auto *node = static_cast<opaque_handle_node *>(calloc(1, sizeof(opaque_handle_node)));
    if (!node) {
        return nullptr;
    }
    node->slot = slot;
    node->owner = owner;
    node_append(node);
    return node;
}

void hwkey_drop_node(opaque_handle_node *node) {
    secure_wipe(node->token, sizeof(node->token));
    node->link.prev->next = node->link.next;
    node->link.next->prev = node->link.prev;
    free(node);
}

void hwkey_drop_nodes_of(const hwkey_channel_state *owner) {
    opaque_handle_node *n = hwkey_node_first();
    while (n) {
        opaque_handle_node *next = hwkey_node_next(n);
        if (n->owner == owner) {
            hwkey_drop_node(n);
        }
        n = next;
    }
}

int hwkey_run_slot_handler(const key_slot *slot, hwkey_channel_state *owner, uint8_t *kbuf,
                           size_t kbuf_len, size_t *klen) {
    if (slot->handler == get_key_handle && !hwkey_find_node(slot)) {
        if (!hwkey_new_node(slot, owner)) {
            VLOG("Could not allocate new opaque_handle_node\n");
            return HWKEY_STATUS_FAILED;
        }
    }
    return slot->handler(slot, kbuf, kbuf_len, klen);
}

int get_key_handle(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    VASSERT(kbuf);
    VASSERT(klen);
    VASSERT(slot);
    VASSERT(kbuf_len >= HWKEY_OPAQUE_HANDLE_SIZE);
    opaque_handle_node *entry = hwkey_find_node(slot);
    VASSERT(entry);
    if (!is_empty_token(entry->token)) {
        return HWKEY_STATUS_EXISTS;
    }
    int rc = draw_token(entry->token);
    if (rc != 0) {
        hwkey_drop_node(entry);  // wipes the token
        return rc;
    }
    VASSERT(entry->token[HWKEY_OPAQUE_HANDLE_SIZE - 1] == 0);
    memcpy(kbuf, entry->token, HWKEY_OPAQUE_HANDLE_SIZE);
    *klen = HWKEY_OPAQUE_HANDLE_SIZE;
    return HWKEY_STATUS_OK;
}

int get_opaque_key(const app_uuid *reader, const char *token, uint8_t *kbuf, size_t kbuf_len,
                   size_t *klen) {
    for (opaque_handle_node *entry = hwkey_node_first(); entry != nullptr;
         entry = hwkey_node_next(entry)) {
        if (!is_allowed_to_read_opaque_key(reader, entry)) {
            continue;
        }
        VASSERT(!is_empty_token(entry->token));
        // Constant time: every byte is compared, no early exit.
        uint8_t diff = 0;
        for (size_t i = 0; i < HWKEY_OPAQUE_HANDLE_SIZE; i++) {
            diff |= (uint8_t)(entry->token[i] ^ (uint8_t)token[i]);
        }
        if (diff == 0) {
            const auto *src = (const opaque_key_source *)entry->slot->priv;
            return src->retriever(src, kbuf, kbuf_len, klen);
        }
    }
    return HWKEY_STATUS_NOT_FOUND;
}
