// The one connection of the program to the security chip's proxy port: it opens the
// channel and turns each exchange's outcome into one status word.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>

// The status word of an exchange, one u32 space shared by the link and the chip's apps:
// 0 success, the three below, or any other value: the app's own status passed through.
#define QRV_STATUS_OK 0u
#define QRV_STATUS_TOO_LARGE 3u     // the request is too large to send
#define QRV_STATUS_LINK_FAILED 4u   // not connected, or the call failed
#define QRV_STATUS_CODEC_FAILED 5u  // serialising the request or parsing the reply failed

class MirrakProxy {
public:
    MirrakProxy() = default;
    // Leaves the channel open: the proxy lives as long as the program.
    virtual ~MirrakProxy() {}

    // Opens the channel once; a failure is logged and leaves the proxy not connected.
    virtual void Connect();
    virtual void Disconnect();
    virtual bool IsConnected() const;

    // Sends request (request_len bytes) to command of app and takes the reply into reply.
    // *reply_len is the reply buffer's capacity on entry (the capacity the request
    // announces) and the payload length on success; reply and reply_len are null for a
    // call that takes no payload. Returns the app's status, QRV_STATUS_TOO_LARGE for a
    // request of 2^32 bytes or more, or QRV_STATUS_LINK_FAILED (logged).
    //
    // A call that got no reply within its wait leaves the proxy on a new channel: the old
    // one is closed, so that the chip's late answer dies with it instead of being taken by a
    // later call, since nothing in a reply ties it to its request. A new channel that can't
    // be opened leaves the proxy not connected. Every other failure keeps the channel.
    virtual uint32_t Exchange(uint32_t app, uint16_t command, const uint8_t *request,
                              size_t request_len, uint8_t *reply, uint32_t *reply_len);

private:
    void Open(uint32_t flags);
    void Reopen();

    handle_t channel_ = NO_HANDLE;
};
