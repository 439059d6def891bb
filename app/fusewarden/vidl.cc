// vidl framing: one request per call, an error reply for an unknown method, a short
// argument struct or a failing method, and no reply for a message that can't be read.

#include "app/fusewarden/vidl.h"

#include <cstring>

#include <velka/assert.h>
#include <velka/ipc.h>
#include <velka/types.h>

VidlService::VidlService(const char *port_name, uint32_t max_msg_size, const port_access *acl,
                         const service_callbacks *cb)
    : port{port_name, max_msg_size, 1, acl, this}, channel_limit(1), callbacks(cb) {}

int VidlService::handle_list_hook(const vidl_handle_list &list) {
    return list.count != 0 ? ERR_NOT_IMPLEMENTED : 0;
}

void VidlService::message_done_hook(const vidl_message_record &record) {}

namespace {

int read_at(handle_t chan, uint32_t msg_id, uint32_t offset, void *buf, uint32_t len) {
    iov_entry iov = {buf, len};
    msg_desc desc = {1, &iov, 0, nullptr};
    return read_msg(chan, msg_id, offset, &desc);
}

// Whole reply sent: ok_value; a failed send: its status; a short send: ERR_BAD_LEN.
int send_reply(handle_t chan, const void *buf, uint32_t len, int ok_value) {
    int sent = vipc_send1(chan, buf, len);
    if (sent < 0) {
        return sent;
    }
    return static_cast<uint32_t>(sent) == len ? ok_value : ERR_BAD_LEN;
}

int send_error(handle_t chan, uint32_t cmd, int32_t rc) {
    VidlResponseHeader hdr = {cmd | 1u, 0, rc};
    return send_reply(chan, &hdr, sizeof(hdr), static_cast<int>(sizeof(hdr)));
}

int send_result(handle_t chan, uint32_t cmd, const uint8_t *result, uint32_t result_size) {
    uint8_t reply[sizeof(VidlResponseHeader) + VIDL_MAX_RESULT_SIZE] = {};
    VidlResponseHeader hdr = {cmd | 1u, 0, 0};
    memcpy(reply, &hdr, sizeof(hdr));
    memcpy(reply + sizeof(hdr), result, result_size);
    return send_reply(chan, reply, static_cast<uint32_t>(sizeof(hdr)) + result_size, 0);
}

void wipe(uint8_t *buf, size_t len) {
    volatile uint8_t *p = buf;
    for (size_t i = 0; i < len; ++i) {
        p[i] = 0;
    }
}

const vidl_method *find_method(const vidl_interface &itf, uint32_t cmd) {
    if ((cmd & 1u) != 0 || cmd / 2 >= itf.method_count) {
        return nullptr;
    }
    return &itf.methods[cmd / 2];
}

int handle_request(handle_t chan, uint32_t msg_id, void *impl, const vidl_interface &itf) {
    VidlRequestHeader hdr = {};
    int rc = read_at(chan, msg_id, 0, &hdr, sizeof(hdr));
    if (rc >= 0 && static_cast<uint32_t>(rc) < sizeof(hdr)) {
        rc = ERR_BAD_LEN;
    }
    if (rc < 0) {
        retire_msg(chan, msg_id);
        return rc;
    }
    const vidl_method *method = find_method(itf, hdr.cmd);
    if (method == nullptr) {
        retire_msg(chan, msg_id);
        return send_error(chan, hdr.cmd, ERR_CMD_UNKNOWN);
    }
    alignas(8) uint8_t args[VIDL_MAX_ARG_SIZE] = {};
    uint32_t wanted = method->arg_size != 0 ? method->arg_size : 1;
    rc = read_at(chan, msg_id, sizeof(hdr), args, wanted);
    if (rc < 0) {
        retire_msg(chan, msg_id);
        return rc;
    }
    if (static_cast<uint32_t>(rc) < wanted) {
        wipe(args, sizeof(args));  // a short black key is still key material
        int ret = send_error(chan, hdr.cmd, ERR_BAD_LEN);
        retire_msg(chan, msg_id);
        return ret;
    }
    retire_msg(chan, msg_id);
    alignas(8) uint8_t result[VIDL_MAX_RESULT_SIZE] = {};
    int method_rc = method->invoke(impl, args, result);
    wipe(args, sizeof(args));  // a black key travels in the arguments
    if (method_rc != 0) {
        return send_error(chan, hdr.cmd, method_rc);
    }
    return send_result(chan, hdr.cmd, result, method->result_size);
}

}  // namespace

VidlService *vidl_port_server(const port_def *port) {
    VidlService *server = static_cast<VidlService *>(const_cast<void *>(port->priv));
    VASSERT(server);
    return server;
}

int vidl_connect(VidlService *server, void **ctx) {
    void *itf = nullptr;
    int rc = server->get_interface(&itf);
    if (rc == 0) {
        *ctx = itf;
    }
    return rc;
}

int vidl_handle_message(handle_t chan, VidlService *server, void *impl, const vidl_interface &itf) {
    pending_msg_info info = {};
    int rc = get_msg(chan, &info);
    if (rc != 0) {
        return rc;
    }
    int ret = handle_request(chan, info.msg_id, impl, itf);
    // The framing reports every delivered message to the hook twice, whatever happened.
    const vidl_message_record record = {};
    server->message_done_hook(record);
    server->message_done_hook(record);
    return ret;
}
