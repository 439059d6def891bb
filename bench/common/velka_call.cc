#include "bench/common/velka_call.h"

namespace bench {

int velka_call(handle_t chan, const void *msg, size_t len, const handle_t *handles,
               uint32_t num_handles, void *reply, size_t cap) {
    iov_entry out_iov{const_cast<void *>(msg), len};
    msg_desc out{1, &out_iov, num_handles, const_cast<handle_t *>(handles)};
    int rc = send_msg(chan, &out);
    if (rc != static_cast<int>(len)) {
        return rc < 0 ? rc : ERR_BAD_LEN;
    }
    // Wait first: a blocking wait on a channel is one receive, where a get_msg first would
    // cost a receive that finds nothing.
    pending_msg_info info{};
    do {
        wait_event ev{};
        rc = wait_handle(chan, &ev, WAIT_FOREVER);
        if (rc == 0) {
            rc = get_msg(chan, &info);
        }
    } while (rc == ERR_NO_MSG);
    if (rc != 0) {
        return rc;
    }
    iov_entry in_iov{reply, cap};
    msg_desc in{1, &in_iov, 0, nullptr};
    rc = read_msg(chan, info.msg_id, 0, &in);
    retire_msg(chan, info.msg_id);
    return rc < 0 || info.len > cap ? (rc < 0 ? rc : ERR_TOO_BIG) : rc;
}

}  // namespace bench
