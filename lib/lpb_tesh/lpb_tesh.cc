#include "lib/lpb_tesh/lpb_tesh.h"

#include <climits>
#include <cstring>

#include <velka/ipc.h>
#include <velka/log.h>

#define LOG_TAG "lpb-tesh-client"

namespace {

handle_t tesh_chan = NO_HANDLE;

int tesh_connect(void) {
    if (tesh_chan != NO_HANDLE) {
        return 0;
    }
    handle_t chan = connect_port(LPB_TESH_PORT, CONNECT_AWAIT_PORT);
    if (chan < 0) {
        VLOG("Failed (%d) to connect to %s\n", chan, LPB_TESH_PORT);
        return chan;
    }
    tesh_chan = chan;
    return 0;
}

void tesh_drop_channel(void) {
    close_handle(tesh_chan);
    tesh_chan = NO_HANDLE;
}

// Waits for the reply; the wait's result is not examined, since a wait that ends without
// a message shows up as a failed get_msg.
void tesh_wait_reply(void) {
    wait_event evt = {};
    (void)wait_handle(tesh_chan, &evt, WAIT_FOREVER);
}

// Reads one reply of min_len..max_len bytes into the iovecs. The byte count or a
// negative status; the message is retired whenever get_msg found one.
int tesh_read_reply(size_t min_len, size_t max_len, iov_entry *iov, uint32_t num_iov) {
    tesh_wait_reply();
    pending_msg_info info = {};
    int rc = get_msg(tesh_chan, &info);
    if (rc < 0) {
        return rc;
    }
    if (info.len < min_len || info.len > max_len) {
        retire_msg(tesh_chan, info.msg_id);
        return ERR_BAD_LEN;
    }
    msg_desc msg = {num_iov, iov, 0, nullptr};
    rc = read_msg(tesh_chan, info.msg_id, 0, &msg);
    retire_msg(tesh_chan, info.msg_id);
    if (rc >= 0 && (size_t)rc < min_len) {
        rc = ERR_BAD_LEN;
    }
    return rc;
}

}  // namespace

int lpb_tesh_call(const void *part1, size_t len1, const void *part2, size_t len2, const void *part3,
                  size_t len3, void *payload, size_t payload_capacity, size_t *payload_len) {
    int rc = tesh_connect();
    if (rc < 0) {
        return rc;
    }

    iov_entry parts[3] = {{const_cast<void *>(part1), len1},
                          {const_cast<void *>(part2), len2},
                          {const_cast<void *>(part3), len3}};
    uint32_t num_parts = part3 ? 3 : part2 ? 2 : 1;
    msg_desc req = {num_parts, parts, 0, nullptr};
    rc = send_msg(tesh_chan, &req);
    if (rc < 0) {
        VLOG("Failed (%d) send request\n", rc);
        tesh_drop_channel();
        return rc;
    }

    tesh_reply_header hdr = {};
    iov_entry reply[2] = {{&hdr, sizeof(hdr)}, {payload, payload_capacity}};
    rc = tesh_read_reply(sizeof(hdr), sizeof(hdr) + payload_capacity, reply, 2);
    if (rc < 0) {
        VLOG("failed (%d) read reply\n", rc);
        tesh_drop_channel();
        return rc;
    }
    *payload_len = (size_t)rc - sizeof(hdr);
    return hdr.status;
}

int lpb_tesh_get_version(bool committed) {
    int rc = tesh_connect();
    if (rc < 0) {
        return rc;
    }

    uint32_t op = TESH_OP_GET_VERSIONS;
    iov_entry req_iov = {&op, sizeof(op)};
    msg_desc req = {1, &req_iov, 0, nullptr};
    rc = send_msg(tesh_chan, &req);
    if (rc < 0) {
        VLOG("Failed (%d) to send request\n", rc);
        tesh_drop_channel();
        return rc;
    }

    uint8_t reply[TESH_GET_VERSIONS_REPLY_LEN] = {};
    iov_entry reply_iov = {reply, sizeof(reply)};
    rc = tesh_read_reply(sizeof(reply), sizeof(reply), &reply_iov, 1);
    if (rc < 0) {
        VLOG("Failed (%d) read reply\n", rc);
        tesh_drop_channel();
        return rc;
    }

    tesh_reply_header hdr;
    memcpy(&hdr, reply, sizeof(hdr));
    // Versions from a reply that reports any failure are not versions.
    if (hdr.status < 0) {
        return hdr.status;
    }
    if (hdr.status > 0) {
        return ERR_INVALID;
    }
    uint32_t version = 0;
    memcpy(&version,
           reply + (committed ? TESH_COMMITTED_VERSION_OFFSET : TESH_RUNNING_VERSION_OFFSET),
           sizeof(version));
    // A version that does not fit the result can't be told from a status.
    if (version > (uint32_t)INT_MAX) {
        return ERR_INVALID;
    }
    return (int)version;
}
