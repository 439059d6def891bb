// Client of the chip's verified-boot app (zhc, app 1): one method per command.
#pragma once

#include <cstdint>

#include <google/protobuf/message_lite.h>

#include "base/lib/qrv/mirrak_proxy.h"

namespace mirrak::app::zhc {
class GetStateRequest;
}

#define ZHC_APP_ID 1u
#define ZHC_MAX_REQUEST 2200u  // the app takes requests of up to 2200 bytes
#define ZHC_REPLY_SIZE 640u

#define ZHC_CMD_GET_STATE 0u

struct ZhcClient {
    MirrakProxy *proxy;  // the link's, not owned
    uint32_t app_id;

    // Each method sends its request to its command and parses the reply into reply (any
    // message, or none); the status word as qrv_app_call gives it.
    uint32_t GetState(const mirrak::app::zhc::GetStateRequest &request,
                      google::protobuf::MessageLite *reply);
};
