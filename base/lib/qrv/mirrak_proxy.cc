/*
 * Keeps one channel to the QRV port and runs each exchange over it through qrv_call. channel_ is
 * the only state: NO_HANDLE means not connected, and Connect has to succeed before Exchange can
 * send.
 */
#include "base/lib/qrv/mirrak_proxy.h"

#include <velka/ipc.h>
#include <velka/log.h>

#include "base/lib/qrv/client.h"

#define LOG_TAG "MirrakProxy"

void MirrakProxy::Connect() {
    if (IsConnected()) {
        return;
    }
    Open(CONNECT_AWAIT_PORT);
}

void MirrakProxy::Open(uint32_t flags) {
    handle_t chan = connect_port(QRV_PORT, flags);
    // On failure channel_ is left alone; it is already NO_HANDLE, as Connect and Reopen get here
    // only without an open channel.
    if (chan < 0) {
        VLOG("Failed to open QRV Proxy: %d\n", chan);
        return;
    }
    channel_ = chan;
}

void MirrakProxy::Reopen() {
    VLOG("No reply within the wait; opening a new channel\n");
    Disconnect();
    // The port was there a moment ago: a chip gone since fails the proxy at once instead of
    // blocking the program until it comes back.
    Open(0);
}

void MirrakProxy::Disconnect() {
    if (IsConnected()) {
        (void)close_handle(channel_);
    }
    channel_ = NO_HANDLE;
}

bool MirrakProxy::IsConnected() const {
    return channel_ != NO_HANDLE;
}

uint32_t MirrakProxy::Exchange(uint32_t app, uint16_t command, const uint8_t *request,
                               size_t request_len, uint8_t *reply, uint32_t *reply_len) {
    if (!IsConnected()) {
        VLOG("Proxy not open\n");
        return QRV_STATUS_LINK_FAILED;
    }
    // Checked before the cast to uint32_t below, which would turn a length of 2^32 into 0.
    if ((uint64_t)request_len > UINT32_MAX) {
        VLOG("Message too large\n");
        return QRV_STATUS_TOO_LARGE;
    }
    uint32_t len = reply_len != nullptr ? *reply_len : 0;
    uint32_t app_status = 0;
    int rc = qrv_call(channel_, app, command, request, (uint32_t)request_len,
                      reply_len != nullptr ? reply : nullptr, &len, &app_status);
    if (rc != 0) {
        VLOG("qrv_call failed: %d\n", rc);
        // The request is not sent again on the new channel; the caller still gets
        // QRV_STATUS_LINK_FAILED and decides whether to retry.
        if (rc == ERR_NO_MSG) {
            Reopen();
        }
        return QRV_STATUS_LINK_FAILED;
    }
    // Set whenever the call itself went through, even if app_status is nonzero.
    if (reply_len != nullptr) {
        *reply_len = len;
    }
    return app_status;
}
