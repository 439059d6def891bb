/*
 * Two stateless helpers that turn a bad item range or an incomplete send into an error status for
 * the caller.
 */
#include "app/vaultcore/service_msg.h"

#include <velka/ipc.h>
#include <velka/log.h>

int service_msg_item_end(const char *tag, uint64_t offset, uint64_t len, size_t limit,
                         uint64_t *end) {
    uint64_t item_end = 0;
    // A wrapped sum could pass the limit test below: offset 2^64 - 8 with len 16 would end at 8.
    if (__builtin_add_overflow(offset, len, &item_end)) {
        velka_log("%s: %d: the calculation of offset overflows\n", tag, __LINE__);
        return ERR_BAD_ARGS;
    }
    if (item_end > limit) {
        velka_log("%s: %d: offset (%zu) exceeds the maximum message size\n", tag, __LINE__,
                  (size_t)item_end);
        return ERR_BAD_ARGS;
    }
    *end = item_end;
    return 0;
}

int service_msg_send_reply(const char *tag, handle_t chan, const uint8_t *reply, size_t reply_len) {
    iov_entry iov = {(void *)reply, reply_len};
    msg_desc msg = {1, &iov, 0, nullptr};
    int sent = send_msg(chan, &msg);
    if (sent != (int)reply_len) {
        velka_log("%s: %d: failed (%d) to send message. Expected to send %zu bytes.\n", tag,
                  __LINE__, sent, reply_len);
        // A short send returns a byte count, which must not reach the caller as a status.
        return sent < 0 ? sent : ERR_BAD_LEN;
    }
    return 0;
}
