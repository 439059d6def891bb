// One call to an app of the security chip over the chip proxy's channel: a 16-byte request
// header and the request bytes out, a 12-byte reply header and the reply bytes back.
#pragma once

#include <cstdint>

#include <velka/types.h>

// The chip proxy's port, which the security anchor core serves.
#define QRV_PORT "com.corvale.lpb.qrv"
// How long a call waits for its reply.
#define QRV_REPLY_WAIT_MS 5000

// At the start of every request message; the request bytes follow. Little-endian words.
struct QrvRequestHeader {
    uint32_t reserved;        // 0
    uint32_t app_id;          // the chip app's number, low 8 bits only
    uint32_t command;         // the command within the app
    uint32_t reply_capacity;  // the largest reply payload the caller takes
};
static_assert(sizeof(QrvRequestHeader) == 16);

// At the start of every reply message; the reply payload follows.
struct QrvReplyHeader {
    uint32_t reserved;
    uint32_t transport_status;  // 0: the app's answer follows; else the proxy's failure
    uint32_t app_status;        // the app's own status word
};
static_assert(sizeof(QrvReplyHeader) == 12);

// A failure reply may stop after transport_status.
#define QRV_REPLY_MIN_LEN 8u

// Sends request (request_len bytes, 0 allowed) to command of app on channel and takes the
// next reply. *reply_len is the capacity of reply (null when 0) on entry. 0 when a
// well-formed reply with transport status 0 arrived: *reply_len is then the payload length
// and *call_status the app's status. Otherwise a negative platform status, ERR_BAD_LEN for
// a reply of a length outside 8..12 + capacity, the proxy's non-zero transport status, or
// ERR_GENERAL for a success reply without app status; both out-values are then untouched.
// ERR_NO_MSG: no reply came within the wait. Messages that are already waiting on the
// channel are dropped before the request goes out, but a late reply that arrives after it
// can't be told from this call's own: after ERR_NO_MSG the caller must not call on that
// channel again (MirrakProxy opens a new one).
int qrv_call(handle_t channel, uint32_t app, uint32_t command, const uint8_t *request,
             uint32_t request_len, uint8_t *reply, uint32_t *reply_len, uint32_t *call_status);
