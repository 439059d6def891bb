// One flag query: connect, send the request, read one reply, close. Both flag-query
// clients run this code with their own port, log tag and routine names.
#include "lib/flag_query/flag_query.h"

#include <cstddef>
#include <cstring>

#include <velka/ipc.h>
#include <velka/log.h>

#define LOG_TAG (client->log_tag)

namespace {

struct flag_query_exchange {
    flag_query_reply_header hdr;
    flag_query_reply_body body;
    size_t bytes_read;
};

// Reads the one reply of the query on chan into ex. 0 or a negative status.
int flag_query_read_reply(handle_t chan, flag_query_exchange *ex) {
    wait_event evt = {};
    int rc = wait_handle(chan, &evt, WAIT_FOREVER);
    if (rc != 0) {
        return rc;
    }
    pending_msg_info info = {};
    rc = get_msg(chan, &info);
    if (rc != 0) {
        return rc;
    }
    if (info.len < FLAG_QUERY_REPLY_MIN_LEN || info.len > FLAG_QUERY_REPLY_MAX_LEN) {
        retire_msg(chan, info.msg_id);
        return ERR_BAD_LEN;
    }
    iov_entry iov[2] = {{&ex->hdr, sizeof(ex->hdr)}, {&ex->body, sizeof(ex->body)}};
    msg_desc msg = {2, iov, 0, nullptr};
    rc = read_msg(chan, info.msg_id, 0, &msg);
    retire_msg(chan, info.msg_id);
    if (rc < 0) {
        return rc;
    }
    // A read shorter than the header leaves nothing to trust.
    if ((size_t)rc < FLAG_QUERY_REPLY_MIN_LEN) {
        return ERR_BAD_LEN;
    }
    ex->bytes_read = (size_t)rc;
    return 0;
}

// Connects, sends the request and reads the reply; the channel is closed before return.
int flag_query_send_req(const flag_query_client *client, uint32_t flag, flag_query_exchange *ex) {
    handle_t chan = connect_port(client->port, CONNECT_AWAIT_PORT);
    if (chan < 0) {
        VLOG("%s: failed to connect\n", client->send_req_name);
        return ERR_IO;
    }

    uint32_t hdr[2] = {FLAG_QUERY_GET_FLAG, 0};
    iov_entry iov[2] = {{hdr, sizeof(hdr)}, {&flag, sizeof(flag)}};
    msg_desc msg = {2, iov, 0, nullptr};
    int rc = send_msg(chan, &msg);
    if (rc >= 0 && rc != (int)sizeof(flag_query_request)) {
        rc = ERR_IO;
    }
    if (rc >= 0) {
        rc = flag_query_read_reply(chan, ex);
    }
    if (rc == 0 && ex->hdr.cmd != (FLAG_QUERY_GET_FLAG | 1u)) {
        VLOG("%s: invalid response id (0x%x) for cmd (0x%x)\n", client->send_req_name, ex->hdr.cmd,
             FLAG_QUERY_GET_FLAG);
        rc = ERR_INVALID;
    }
    close_handle(chan);
    if (rc != 0) {
        VLOG("%s: failed read_msg (%d)\n", client->send_req_name, rc);
    }
    return rc;
}

}  // namespace

int flag_query_get_flag(const flag_query_client *client, uint32_t flag, uint64_t *value) {
    flag_query_exchange ex;
    memset(&ex, 0, sizeof(ex));
    int rc = flag_query_send_req(client, flag, &ex);
    if (rc == 0) {
        rc = ex.hdr.result;
    }
    if (rc != 0) {
        VLOG("%s: request failed (%d)\n", client->get_flag_name, rc);
        return rc;
    }
    ptrdiff_t body_len = (ptrdiff_t)ex.bytes_read - (ptrdiff_t)sizeof(ex.hdr);
    if (body_len != (ptrdiff_t)sizeof(ex.body)) {
        VLOG("%s: bad response size (%zd)\n", client->get_flag_name, body_len);
        return ERR_IO;
    }
    if (ex.body.flag != flag) {
        VLOG("%s: bad response flag (%d)\n", client->get_flag_name, (int)ex.body.flag);
        return ERR_IO;
    }
    *value = ex.body.value;
    return 0;
}
