// Server of the system-state port: one flag query per message.
#pragma once

#include <velka/vipc.h>

// Flag-query wire format.
#define FLAG_QUERY_GET_FLAG 2u

struct flag_query_header {
    uint32_t cmd;
    uint32_t reserved;
};

struct flag_query_request {
    flag_query_header hdr;
    uint32_t flag;
};

struct flag_query_reply_header {
    uint32_t cmd;
    int32_t result;
};

struct flag_query_reply {
    flag_query_reply_header hdr;
    uint32_t flag;
    uint32_t pad;
    uint64_t value;
};

static_assert(sizeof(flag_query_request) == 12);
static_assert(sizeof(flag_query_reply) == 24);

int sys_state_srv_on_message(const port_def *port, handle_t chan, void *ctx);

// Parses one received request of len bytes (8 to 12): 0 with the reply to send in *reply
// and *reply_len, or a negative status when the request gets no reply.
int sys_state_srv_handle(const uint8_t *req, uint32_t len, flag_query_reply *reply,
                         uint32_t *reply_len);
