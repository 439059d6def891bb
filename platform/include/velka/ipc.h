// Velka kernel calls for ports, channels, handle sets and messages.
#pragma once

#include <velka/types.h>

// Event bits reported by wait_handle and held per handle in a handle set.
#define EVT_NONE 0x0u
#define EVT_READY 0x1u  // a connection waits on a port
#define EVT_ERROR 0x2u
#define EVT_HANGUP 0x4u           // the peer closed the channel
#define EVT_MSG 0x8u              // a message is queued
#define EVT_SEND_UNBLOCKED 0x10u  // a send that failed with ERR_BUSY may be retried

#define WAIT_FOREVER (-1)

// connect_port flags.
#define CONNECT_AWAIT_PORT 0x1u

// Client kinds a port admits (create_port flags, port_access.client_kinds).
#define PORT_FROM_SECURE_APPS 0x1u
#define PORT_FROM_NORMAL_WORLD 0x2u

// update_handle_set operations.
#define HSET_ADD 0u
#define HSET_DEL 1u
#define HSET_MOD 2u

struct wait_event {
    handle_t handle;
    uint32_t event;  // EVT_* bits
    void *cookie;    // user data stored with the handle in the set
};

struct pending_msg_info {
    size_t len;
    uint32_t msg_id;
    uint32_t num_handles;
};

struct iov_entry {
    void *base;
    size_t len;
};

struct msg_desc {
    uint32_t num_iov;
    iov_entry *iov;
    uint32_t num_handles;
    handle_t *handles;
};

// Ports and channels. Each returns a handle or a negative status.
handle_t create_port(const char *name, uint32_t queue_len, uint32_t max_msg_size,
                     uint32_t client_kinds);
handle_t connect_port(const char *name, uint32_t flags);
handle_t accept_channel(handle_t port, app_uuid *out_peer);
int close_handle(handle_t handle);

// Handle sets and waiting. timeout_ms is WAIT_FOREVER or a limit in milliseconds;
// a wait that runs out returns ERR_TIME_LIMIT.
handle_t create_handle_set(void);
int update_handle_set(handle_t set, uint32_t op, wait_event *evt);
int wait_handle(handle_t handle, wait_event *out, int32_t timeout_ms);

// Messages. get_msg never blocks: ERR_NO_MSG when nothing is queued, ERR_CHANNEL_CLOSED
// when the peer is gone and nothing is queued. read_msg returns the bytes copied,
// send_msg the bytes sent.
int get_msg(handle_t chan, pending_msg_info *out);
int read_msg(handle_t chan, uint32_t msg_id, uint32_t offset, msg_desc *msg);
int retire_msg(handle_t chan, uint32_t msg_id);
int send_msg(handle_t chan, msg_desc *msg);
