// libvipc: the IPC service library. Services register ports with callbacks; the event
// loop accepts connections, checks access lists and channel limits, and dispatches.
#pragma once

#include <velka/ipc.h>

// The handle-set record; handle is NO_HANDLE until create_handle_set has answered.
struct vipc_handle_set {
    handle_t handle;
};

struct port_access {
    uint32_t client_kinds;  // PORT_FROM_SECURE_APPS | PORT_FROM_NORMAL_WORLD
    uint32_t uuid_count;    // 0: any client of an admitted kind
    const app_uuid *const *allowed_uuids;
    const void *extra;  // always null
};

struct port_def {
    const char *name;
    uint32_t msg_max_size;
    uint32_t msg_queue_len;
    const port_access *acl;
    const void *priv;  // port context handed to the callbacks
};

struct service_callbacks {
    // Negative refuses the channel. *ctx_out becomes the channel's context.
    int (*on_connect)(const port_def *port, handle_t chan, const app_uuid *peer, void **ctx_out);
    // Required. Negative closes the channel.
    int (*on_message)(const port_def *port, handle_t chan, void *ctx);
    void (*on_peer_hangup)(const port_def *port, handle_t chan, void *ctx);  // always null
    // Called after a channel closed, when the context is not null.
    void (*on_channel_cleanup)(void *ctx);
    int (*on_send_ready)(const port_def *port, handle_t chan, void *ctx);  // always null
};

// Allocates the record and creates the kernel handle set. Returns ERR_NO_MEM when the
// record can't be allocated, or the kernel's status (the record is then freed).
int vipc_hset_create(vipc_handle_set **out);

// Undoes vipc_hset_create and every vipc_add_service on the set: closes each service's
// channels (handing their contexts to on_channel_cleanup) and ports, then the set, and frees
// the records. A program never needs it; a harness that starts services afresh for each run
// does, or the records pile up. (A harness that instead resets a fake kernel under its sets
// leaves records that vipc_hset_create drops, without cleanups, when it gets their handle.)
void vipc_hset_destroy(vipc_handle_set *hset);

// Registers port_count ports of one service; max_channels 0 means no limit.
int vipc_add_service(vipc_handle_set *hset, const port_def *ports, uint32_t port_count,
                     uint32_t max_channels, const service_callbacks *cb);

// Waits without a time limit and dispatches events; returns only the first failed wait.
int vipc_event_loop(vipc_handle_set *hset);

// Receives one message into buf: the length, ERR_BAD_LEN outside min_size..buf_size, or
// the get_msg/read_msg status. The message is retired once get_msg succeeded.
int vipc_recv1(handle_t chan, uint32_t min_size, void *buf, uint32_t buf_size);

// Sends one message from one buffer; returns the bytes sent or a negative status.
int vipc_send1(handle_t chan, const void *buf, uint32_t len);
