/*
 * Holds a constant table with one row per key-management method and three ways to look a row up:
 * by index, by name and by command. A caller finds a row, makes a request from its request_type,
 * and runs its call on a client. That call goes through one template, which checks the request's
 * type before it reaches the client's member function. Rows are static, so the returned pointers
 * stay valid for the whole program and are not to be freed.
 */
#include "base/lib/qrv/lockwright_methods.h"

#include <string.h>

#include "mirrak/app/lockwright/lockwright.pb.h"

namespace {

namespace lw = mirrak::app::lockwright;
using google::protobuf::MessageLite;

// Runs method on client once request is known to be a Request.
template <typename Request, uint32_t (LockwrightClient::*method)(const Request &, MessageLite *)>
uint32_t call(LockwrightClient *client, const MessageLite &request, MessageLite *reply) {
    // The static_cast below checks nothing, so this comparison of full type names is what keeps a
    // message of another class from being read as a Request. On a mismatch the client isn't
    // touched and reply stays as it was.
    if (request.GetTypeName() != Request::default_instance().GetTypeName()) {
        return QRV_STATUS_CODEC_FAILED;
    }
    return (client->*method)(static_cast<const Request &>(request), reply);
}

// One name supplies the string, the request type and the member function, so these can't drift
// apart: DeleteKey gives "DeleteKey", lw::DeleteKeyRequest and &LockwrightClient::DeleteKey. Only
// the command is passed separately and has to be matched by hand.
#define LOCKWRIGHT_METHOD_ROW(name, command)                                          \
    {                                                                                 \
#name, command, qrv_prototype < lw::name##Request>, call < lw::name##Request, \
            &LockwrightClient::name>                                                  \
    }

// Both searches return the first match, so names and commands must stay unique.
const lockwright_method methods[] = {
    LOCKWRIGHT_METHOD_ROW(GenerateKey, LOCKWRIGHT_CMD_GENERATE_KEY),
    LOCKWRIGHT_METHOD_ROW(GetKeyCharacteristics, LOCKWRIGHT_CMD_GET_KEY_CHARACTERISTICS),
    LOCKWRIGHT_METHOD_ROW(ImportKey, LOCKWRIGHT_CMD_IMPORT_KEY),
    LOCKWRIGHT_METHOD_ROW(ExportKey, LOCKWRIGHT_CMD_EXPORT_KEY),
    LOCKWRIGHT_METHOD_ROW(StartAttestKey, LOCKWRIGHT_CMD_START_ATTEST_KEY),
    LOCKWRIGHT_METHOD_ROW(UpgradeKey, LOCKWRIGHT_CMD_UPGRADE_KEY),
    LOCKWRIGHT_METHOD_ROW(DeleteKey, LOCKWRIGHT_CMD_DELETE_KEY),
    LOCKWRIGHT_METHOD_ROW(BeginOperation, LOCKWRIGHT_CMD_BEGIN_OPERATION),
    LOCKWRIGHT_METHOD_ROW(UpdateOperation, LOCKWRIGHT_CMD_UPDATE_OPERATION),
    LOCKWRIGHT_METHOD_ROW(FinishOperation, LOCKWRIGHT_CMD_FINISH_OPERATION),
    LOCKWRIGHT_METHOD_ROW(AbortOperation, LOCKWRIGHT_CMD_ABORT_OPERATION),
    LOCKWRIGHT_METHOD_ROW(ImportWrappedKey, LOCKWRIGHT_CMD_IMPORT_WRAPPED_KEY),
    LOCKWRIGHT_METHOD_ROW(ProvisionPresharedSecret, LOCKWRIGHT_CMD_PROVISION_PRESHARED_SECRET),
    LOCKWRIGHT_METHOD_ROW(ContinueAttestKey, LOCKWRIGHT_CMD_CONTINUE_ATTEST_KEY),
    LOCKWRIGHT_METHOD_ROW(FinishAttestKey, LOCKWRIGHT_CMD_FINISH_ATTEST_KEY),
    LOCKWRIGHT_METHOD_ROW(DeviceLocked, LOCKWRIGHT_CMD_DEVICE_LOCKED),
    LOCKWRIGHT_METHOD_ROW(IdentityStartAttestKey, LOCKWRIGHT_CMD_IDENTITY_START_ATTEST_KEY),
    LOCKWRIGHT_METHOD_ROW(IdentityFinishAttestKey, LOCKWRIGHT_CMD_IDENTITY_FINISH_ATTEST_KEY),
    LOCKWRIGHT_METHOD_ROW(SarvenStartChannel, LOCKWRIGHT_CMD_SARVEN_START_CHANNEL),
    LOCKWRIGHT_METHOD_ROW(SarvenStoreSecret, LOCKWRIGHT_CMD_SARVEN_STORE_SECRET),
    LOCKWRIGHT_METHOD_ROW(SarvenReleaseSecret, LOCKWRIGHT_CMD_SARVEN_RELEASE_SECRET),
    LOCKWRIGHT_METHOD_ROW(GenerateTeshKey, LOCKWRIGHT_CMD_GENERATE_TESH_KEY),
    LOCKWRIGHT_METHOD_ROW(GenerateTeshCsr, LOCKWRIGHT_CMD_GENERATE_TESH_CSR),
};

}  // namespace

size_t lockwright_method_count() {
    return sizeof(methods) / sizeof(methods[0]);
}

const lockwright_method *lockwright_method_at(size_t index) {
    return index < lockwright_method_count() ? &methods[index] : nullptr;
}

// The match is exact and case-sensitive: "deleteKey" finds nothing. name must not be null, since
// strcmp reads it.
const lockwright_method *lockwright_method_named(const char *name) {
    for (const lockwright_method &m : methods) {
        if (strcmp(m.name, name) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// command is compared at its full 32 bits, so 0x10007 does not match the row of command 7.
const lockwright_method *lockwright_method_for_command(uint32_t command) {
    for (const lockwright_method &m : methods) {
        if (m.command == command) {
            return &m;
        }
    }
    return nullptr;
}
