#include "base/lib/qrv/lockwright_client.h"

#include "base/lib/qrv/app_call.h"
#include "mirrak/app/lockwright/lockwright.pb.h"

namespace lw = mirrak::app::lockwright;

uint32_t LockwrightClient::Call(uint16_t command, const google::protobuf::MessageLite &request,
                                google::protobuf::MessageLite *reply) {
    return qrv_app_call(proxy, app_id, command, LOCKWRIGHT_MAX_REQUEST, LOCKWRIGHT_REPLY_SIZE,
                        request, reply);
}

uint32_t LockwrightClient::ProvisionPresharedSecret(
    const lw::ProvisionPresharedSecretRequest &request, google::protobuf::MessageLite *reply) {
    return Call(LOCKWRIGHT_CMD_PROVISION_PRESHARED_SECRET, request, reply);
}
