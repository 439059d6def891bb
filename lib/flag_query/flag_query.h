// The flag-query exchange: one request, one reply, over a fresh connection per query.
// Spoken to the kernel's CDT flag service and to the system-state service; the servers
// use the same records.
#pragma once

#include <velka/types.h>

#define FLAG_QUERY_GET_FLAG 2u

struct flag_query_request {
    uint32_t cmd;  // FLAG_QUERY_GET_FLAG
    uint32_t reserved;
    uint32_t flag;
};
static_assert(sizeof(flag_query_request) == 12);

// A failure carries only the header; a success the header and the body.
struct flag_query_reply_header {
    uint32_t cmd;    // the request's cmd | 1
    int32_t result;  // 0 on success, else the server's status
};
static_assert(sizeof(flag_query_reply_header) == 8);

struct flag_query_reply_body {
    uint32_t flag;  // echoed
    uint32_t pad;
    uint64_t value;
};
static_assert(sizeof(flag_query_reply_body) == 16);

#define FLAG_QUERY_REPLY_MIN_LEN sizeof(flag_query_reply_header)
#define FLAG_QUERY_REPLY_MAX_LEN (sizeof(flag_query_reply_header) + sizeof(flag_query_reply_body))

// One flag-query client: the port it asks and the names its log lines carry.
struct flag_query_client {
    const char *port;
    const char *log_tag;
    const char *get_flag_name;  // the outer routine, e.g. "cdt_service_get_flag"
    const char *send_req_name;  // its inner step, e.g. "cdt_service_send_req"
};

// Asks client->port for the value of flag. 0 and *value set on success; otherwise a
// negative status of the platform or of this routine, or the server's non-zero result
// unchanged, with *value untouched.
int flag_query_get_flag(const flag_query_client *client, uint32_t flag, uint64_t *value);
