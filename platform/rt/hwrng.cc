// hwrng_read_bytes: client of the hardware random-number service. Each call opens its
// own channel, so a failed call leaves no stray reply for the next one.
#define LOG_TAG "hwrng"

#include <velka/hwrng.h>
#include <velka/ipc.h>
#include <velka/log.h>

#include <cstring>

#include "platform/rt/reply.h"

namespace {

constexpr char kHwrngPort[] = "com.corvale.velka.hwrng";
// Bytes asked for in one request; a longer read is a series of requests.
constexpr size_t kMaxRequest = 65536;

int send_request(handle_t chan, uint32_t count) {
    iov_entry iov = {&count, sizeof(count)};
    msg_desc msg = {1, &iov, 0, nullptr};
    int rc = send_msg(chan, &msg);
    if (rc < 0) {
        VLOG("failed (%d) to send a request\n", rc);
        return rc;
    }
    return rc == static_cast<int>(sizeof(count)) ? 0 : ERR_BAD_LEN;
}

// Reads replies until `count` bytes have come; every reply must fit what is still due.
int receive_bytes(handle_t chan, uint8_t *out, size_t count) {
    size_t got = 0;
    while (got < count) {
        pending_msg_info info = {};
        int rc = velka_rt::wait_reply(chan, &info);
        if (rc < 0) {
            VLOG("no reply (%d)\n", rc);
            return rc;
        }
        if (info.len == 0 || info.len > count - got) {
            VLOG("bad reply length (%d)\n", static_cast<int>(info.len));
            velka_rt::drop_reply(chan, info);
            return ERR_BAD_LEN;
        }
        rc = velka_rt::read_whole_reply(chan, info, out + got);
        if (rc < 0) {
            VLOG("failed (%d) to read a reply\n", rc);
            return rc;
        }
        got += info.len;
    }
    return 0;
}

}  // namespace

int hwrng_read_bytes(void *buf, size_t len) {
    if (len == 0) {
        return 0;
    }
    if (buf == nullptr) {
        return ERR_BAD_ARGS;
    }
    handle_t chan = connect_port(kHwrngPort, CONNECT_AWAIT_PORT);
    if (chan < 0) {
        VLOG("failed (%d) to connect\n", chan);
        return chan;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    int rc = 0;
    while (len > 0 && rc == 0) {
        size_t chunk = len < kMaxRequest ? len : kMaxRequest;
        rc = send_request(chan, static_cast<uint32_t>(chunk));
        if (rc == 0) {
            rc = receive_bytes(chan, out, chunk);
        }
        out += chunk;
        len -= chunk;
    }
    close_handle(chan);
    return rc;
}
