#include "base/lib/qrv/client.h"

#include <cstring>

#include <velka/assert.h>
#include <velka/ipc.h>
#include <velka/log.h>

#define LOG_TAG "qrv-client"

namespace {

// Drops every message that waits on the channel, without blocking: nothing in the headers
// ties a reply to its request, so a stray message would otherwise be taken by this call as
// its own. A late reply that comes after the send is beyond its reach; the caller drops a
// channel whose call got no reply (client.h).
void drain_channel(handle_t channel) {
    pending_msg_info info = {};
    while (get_msg(channel, &info) == 0) {
        if (retire_msg(channel, info.msg_id) != 0) {
            return;
        }
    }
}

int send_request(handle_t channel, const QrvRequestHeader &hdr, const uint8_t *request,
                 uint32_t request_len) {
    iov_entry parts[2] = {{const_cast<QrvRequestHeader *>(&hdr), sizeof(hdr)},
                          {const_cast<uint8_t *>(request), request_len}};
    msg_desc msg = {2, parts, 0, nullptr};
    return send_msg(channel, &msg);
}

// Reads the next message into the header and the reply buffer: the bytes copied or a
// negative status. The message is retired whenever get_msg found one.
int read_reply(handle_t channel, QrvReplyHeader *hdr, uint8_t *reply, uint32_t capacity) {
    wait_event evt = {};
    // Whether a reply came is decided by get_msg alone.
    (void)wait_handle(channel, &evt, QRV_REPLY_WAIT_MS);

    pending_msg_info info = {};
    int rc = get_msg(channel, &info);
    if (rc < 0) {
        return rc;
    }
    // 64 bits: the capacity may be close to 2^32.
    uint64_t max_len = (uint64_t)sizeof(QrvReplyHeader) + capacity;
    if (info.len < QRV_REPLY_MIN_LEN || (uint64_t)info.len > max_len) {
        rc = ERR_BAD_LEN;
    } else {
        iov_entry parts[2] = {{hdr, sizeof(*hdr)}, {reply, capacity}};
        msg_desc msg = {2, parts, 0, nullptr};
        rc = read_msg(channel, info.msg_id, 0, &msg);
    }
    (void)retire_msg(channel, info.msg_id);
    return rc;
}

}  // namespace

int qrv_call(handle_t channel, uint32_t app, uint32_t command, const uint8_t *request,
             uint32_t request_len, uint8_t *reply, uint32_t *reply_len, uint32_t *call_status) {
    VASSERT(reply_len);
    VASSERT(call_status);

    uint32_t capacity = *reply_len;
    QrvRequestHeader req_hdr = {0, app & 0xffu, command, capacity};
    QrvReplyHeader reply_hdr;
    memset(&reply_hdr, 0, sizeof(reply_hdr));

    drain_channel(channel);
    int rc = send_request(channel, req_hdr, request, request_len);
    if (rc < 0) {
        VLOG("Failed (%d) send request\n", rc);
        return rc;
    }

    rc = read_reply(channel, &reply_hdr, reply, capacity);
    if (rc < 0) {
        VLOG("Failed (%d) read reply\n", rc);
        return rc;
    }
    if (reply_hdr.transport_status != 0) {
        VLOG("server returned: (%d)\n", (int)reply_hdr.transport_status);
        return (int)reply_hdr.transport_status;
    }
    if ((size_t)rc < sizeof(QrvReplyHeader)) {
        VLOG("malformed reply from server\n");
        return ERR_GENERAL;
    }
    *reply_len = (uint32_t)rc - (uint32_t)sizeof(QrvReplyHeader);
    *call_status = reply_hdr.app_status;
    return 0;
}
