/*
 * Binds the proxy, app id, command number and size limits to each call, and hands back
 * qrv_app_call's status word unchanged.
 */
#include "base/lib/qrv/zhc_client.h"

#include "base/lib/qrv/app_call.h"
#include "mirrak/app/zhc/zhc.pb.h"

uint32_t ZhcClient::GetState(const mirrak::app::zhc::GetStateRequest &request,
                             google::protobuf::MessageLite *reply) {
    return qrv_app_call(proxy, app_id, ZHC_CMD_GET_STATE, ZHC_MAX_REQUEST, ZHC_REPLY_SIZE, request,
                        reply);
}
