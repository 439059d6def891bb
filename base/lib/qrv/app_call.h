// The one send-and-parse step behind every method of the chip's app clients: serialise the
// request, exchange it through the proxy, parse the reply into the caller's message.
#pragma once

#include <cstddef>
#include <cstdint>

#include <google/protobuf/message_lite.h>

#include "base/lib/qrv/mirrak_proxy.h"

// Sends request to command of app_id through proxy and, with a reply message, parses the
// reply payload (at most reply_size bytes) into it. Returns the status word:
// QRV_STATUS_TOO_LARGE when the request encodes to more than max_request bytes (nothing is
// sent), QRV_STATUS_CODEC_FAILED when serialising fails or the reply does not parse (the
// reply message then holds what was parsed before the fault), QRV_STATUS_LINK_FAILED when
// the proxy fails or a call buffer can't be allocated, otherwise the app's status. With any
// status but 0 from the exchange the reply message is untouched. Without a reply message
// the request announces a reply capacity of 0. Logs nothing itself; the call buffers are
// zeroed before they are freed, since requests and replies may carry keys.
uint32_t qrv_app_call(MirrakProxy *proxy, uint32_t app_id, uint16_t command, size_t max_request,
                      uint32_t reply_size, const google::protobuf::MessageLite &request,
                      google::protobuf::MessageLite *reply);
