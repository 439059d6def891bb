/*
 * Receives one reply in two steps that share a pending_msg_info: wait_reply fills it in, then the
 * caller either reads the message or drops it, and both of these retire it by its msg_id.
 */
#include "platform/rt/reply.h"

namespace velka_rt {

int wait_reply(handle_t chan, pending_msg_info *out) {
    for (;;) {
        wait_event evt = {NO_HANDLE, EVT_NONE, nullptr};
        int rc = wait_handle(chan, &evt, WAIT_FOREVER);
        if (rc < 0) {
            return rc;
        }
        rc = get_msg(chan, out);
        // Woken without a message (a send-unblocked event): wait again.
        if (rc != ERR_NO_MSG) {
            return rc < 0 ? rc : 0;
        }
    }
}

int read_whole_reply(handle_t chan, const pending_msg_info &info, void *buf) {
    iov_entry iov = {buf, info.len};
    msg_desc msg = {1, &iov, 0, nullptr};
    int rc = read_msg(chan, info.msg_id, 0, &msg);
    // Retired before rc is looked at, so that a failed read doesn't leave the message queued for
    // the next wait_reply.
    retire_msg(chan, info.msg_id);
    if (rc < 0) {
        return rc;
    }
    return static_cast<size_t>(rc) == info.len ? rc : ERR_BAD_LEN;
}

void drop_reply(handle_t chan, const pending_msg_info &info) {
    retire_msg(chan, info.msg_id);
}

}  // namespace velka_rt
