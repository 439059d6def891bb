/*
 * Defines the client's methods, which differ only in request type and command number. Each one
 * goes through Call, which adds the app's two size limits and leaves the exchange to qrv_app_call.
 * The full protobuf header is needed here, because a request converts to MessageLite only once its
 * class is defined.
 */
#include "base/lib/qrv/lockwright_client.h"

#include "base/lib/qrv/app_call.h"
#include "mirrak/app/lockwright/lockwright.pb.h"

namespace lw = mirrak::app::lockwright;

// Takes the base class, so one body serves every request type.
uint32_t LockwrightClient::Call(uint16_t command, const google::protobuf::MessageLite &request,
                                google::protobuf::MessageLite *reply) {
    return qrv_app_call(proxy, app_id, command, LOCKWRIGHT_MAX_REQUEST, LOCKWRIGHT_REPLY_SIZE,
                        request, reply);
}

// Every method is the shared call with its command number.
#define LOCKWRIGHT_METHOD(name, command)                                              \
    uint32_t LockwrightClient::name(const lw::name##Request &request, Reply *reply) { \
        return Call(command, request, reply);                                         \
    }

// This line becomes LockwrightClient::GenerateKey(const lw::GenerateKeyRequest &request, Reply
// *reply), which returns Call(1u, request, reply). The name must match both the declaration in the
// header and a protobuf type, or the build fails. A wrong number still compiles, since Call
// accepts any message with any command.
LOCKWRIGHT_METHOD(GenerateKey, LOCKWRIGHT_CMD_GENERATE_KEY)
LOCKWRIGHT_METHOD(GetKeyCharacteristics, LOCKWRIGHT_CMD_GET_KEY_CHARACTERISTICS)
LOCKWRIGHT_METHOD(ImportKey, LOCKWRIGHT_CMD_IMPORT_KEY)
LOCKWRIGHT_METHOD(ExportKey, LOCKWRIGHT_CMD_EXPORT_KEY)
LOCKWRIGHT_METHOD(StartAttestKey, LOCKWRIGHT_CMD_START_ATTEST_KEY)
LOCKWRIGHT_METHOD(UpgradeKey, LOCKWRIGHT_CMD_UPGRADE_KEY)
LOCKWRIGHT_METHOD(DeleteKey, LOCKWRIGHT_CMD_DELETE_KEY)
LOCKWRIGHT_METHOD(BeginOperation, LOCKWRIGHT_CMD_BEGIN_OPERATION)
LOCKWRIGHT_METHOD(UpdateOperation, LOCKWRIGHT_CMD_UPDATE_OPERATION)
LOCKWRIGHT_METHOD(FinishOperation, LOCKWRIGHT_CMD_FINISH_OPERATION)
LOCKWRIGHT_METHOD(AbortOperation, LOCKWRIGHT_CMD_ABORT_OPERATION)
LOCKWRIGHT_METHOD(ImportWrappedKey, LOCKWRIGHT_CMD_IMPORT_WRAPPED_KEY)
LOCKWRIGHT_METHOD(ProvisionPresharedSecret, LOCKWRIGHT_CMD_PROVISION_PRESHARED_SECRET)
LOCKWRIGHT_METHOD(ContinueAttestKey, LOCKWRIGHT_CMD_CONTINUE_ATTEST_KEY)
LOCKWRIGHT_METHOD(FinishAttestKey, LOCKWRIGHT_CMD_FINISH_ATTEST_KEY)
LOCKWRIGHT_METHOD(DeviceLocked, LOCKWRIGHT_CMD_DEVICE_LOCKED)
LOCKWRIGHT_METHOD(IdentityStartAttestKey, LOCKWRIGHT_CMD_IDENTITY_START_ATTEST_KEY)
LOCKWRIGHT_METHOD(IdentityFinishAttestKey, LOCKWRIGHT_CMD_IDENTITY_FINISH_ATTEST_KEY)
LOCKWRIGHT_METHOD(SarvenStartChannel, LOCKWRIGHT_CMD_SARVEN_START_CHANNEL)
LOCKWRIGHT_METHOD(SarvenStoreSecret, LOCKWRIGHT_CMD_SARVEN_STORE_SECRET)
LOCKWRIGHT_METHOD(SarvenReleaseSecret, LOCKWRIGHT_CMD_SARVEN_RELEASE_SECRET)
LOCKWRIGHT_METHOD(GenerateTeshKey, LOCKWRIGHT_CMD_GENERATE_TESH_KEY)
LOCKWRIGHT_METHOD(GenerateTeshCsr, LOCKWRIGHT_CMD_GENERATE_TESH_CSR)
