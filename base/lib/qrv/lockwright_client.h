// Client of the chip's key-management app (lockwright, app 2): one method per command
// that has a request type, each named after that type without "Request".
#pragma once

#include <cstdint>

#include <google/protobuf/message_lite.h>

#include "base/lib/qrv/mirrak_proxy.h"

namespace mirrak::app::lockwright {
class ProvisionPresharedSecretRequest;
}

#define LOCKWRIGHT_APP_ID 2u
#define LOCKWRIGHT_MAX_REQUEST 3072u
#define LOCKWRIGHT_REPLY_SIZE 2048u

#define LOCKWRIGHT_CMD_PROVISION_PRESHARED_SECRET 25u

struct LockwrightClient {
    MirrakProxy *proxy;  // the link's, not owned
    uint32_t app_id;

    // Each method sends its request to its command and parses the reply into reply (any
    // message, or none); the status word as qrv_app_call gives it.
    uint32_t ProvisionPresharedSecret(
        const mirrak::app::lockwright::ProvisionPresharedSecretRequest &request,
        google::protobuf::MessageLite *reply);

private:
    // qrv_app_call with this app's request limit and reply size.
    uint32_t Call(uint16_t command, const google::protobuf::MessageLite &request,
                  google::protobuf::MessageLite *reply);
};
