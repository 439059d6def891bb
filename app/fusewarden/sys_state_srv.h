// Server of the system-state port: one flag query per message.
#pragma once

#include <velka/vipc.h>

#include "lib/flag_query/flag_query.h"

// The whole reply of a successful query.
struct flag_query_reply {
    flag_query_reply_header hdr;
    flag_query_reply_body body;
};
static_assert(sizeof(flag_query_reply) == FLAG_QUERY_REPLY_MAX_LEN);

int sys_state_srv_on_message(const port_def *port, handle_t chan, void *ctx);

// Parses one received request of len bytes (8 to 12): 0 with the reply to send in *reply
// and *reply_len, or a negative status when the request gets no reply.
int sys_state_srv_handle(const uint8_t *req, uint32_t len, flag_query_reply *reply,
                         uint32_t *reply_len);
