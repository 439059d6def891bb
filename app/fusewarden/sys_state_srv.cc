// System-state server: reads one flag query, answers it with the flag's value or a short
// reply with the status. A malformed request gets no reply and loses its channel.
#define LOG_TAG "lib_fusewarden"

#include "app/fusewarden/sys_state_srv.h"

#include <cstring>
#include <type_traits>

#include <velka/log.h>
#include <velka/types.h>

#include "app/fusewarden/sys_state_setup_otp.h"

namespace {

// A request is the 8-byte cmd/reserved header and, for FLAG_QUERY_GET_FLAG, the flag.
constexpr uint32_t kRequestHeaderLen = 8;

}  // namespace

int sys_state_srv_handle(const uint8_t *req, uint32_t len, flag_query_reply *reply,
                         uint32_t *reply_len) {
    flag_query_request request = {};
    memcpy(&request, req, len < sizeof(request) ? len : sizeof(request));
    if (request.reserved != 0) {
        VLOG("bad request, reserved not 0, (%d)\n", static_cast<int>(request.reserved));
        return ERR_BAD_ARGS;
    }
    *reply = {};
    reply->hdr.cmd = request.cmd | 1u;
    *reply_len = sizeof(reply->hdr);
    if (request.cmd != FLAG_QUERY_GET_FLAG) {
        reply->hdr.result = ERR_CMD_UNKNOWN;
        return 0;
    }
    size_t payload = len - kRequestHeaderLen;
    if (payload != sizeof(request.flag)) {
        VLOG("bad get_flags payload size (%zd)\n",
             static_cast<std::make_signed_t<size_t>>(payload));
        reply->hdr.result = ERR_BAD_ARGS;
        return 0;
    }
    uint64_t value = 0;
    int rc = sys_state_flag_value(request.flag, &value);
    reply->hdr.result = rc;
    if (rc == 0) {
        reply->body.flag = request.flag;
        reply->body.value = value;
        *reply_len = sizeof(*reply);
    }
    return 0;
}

int sys_state_srv_on_message(const port_def *port, handle_t chan, void *ctx) {
    uint8_t req[sizeof(flag_query_request)] = {};
    int rc = vipc_recv1(chan, kRequestHeaderLen, req, sizeof(req));
    if (rc < 0) {
        VLOG("vipc_recv1 failed (%d)\n", rc);
        return rc;
    }
    flag_query_reply reply = {};
    uint32_t reply_len = 0;
    rc = sys_state_srv_handle(req, static_cast<uint32_t>(rc), &reply, &reply_len);
    if (rc < 0) {
        return rc;
    }
    rc = vipc_send1(chan, &reply, reply_len);
    if (rc < 0) {
        VLOG("vipc_send1 failed (%d)\n", rc);
        return rc;
    }
    if (static_cast<uint32_t>(rc) != reply_len) {
        VLOG("bad len (%d) from send_msg()\n", rc);
        return ERR_IO;
    }
    return 0;
}
