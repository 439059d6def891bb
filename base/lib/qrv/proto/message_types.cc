/*
 * Lists the schema's message types in one constant table and finds them by index or by full name.
 * The table stores functions, not instances, so building it touches no protobuf object; a default
 * instance is fetched only when a lookup calls its entry. Callers get pointers to those shared
 * instances, which they must neither change nor delete; New() on one makes a message of their own.
 */
#include "base/lib/qrv/proto/message_types.h"

#include <string.h>

#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/lockwright/lockwright_types.pb.h"
#include "mirrak/app/zhc/zhc.pb.h"

namespace {

namespace lw = mirrak::app::lockwright;
namespace zhc = mirrak::app::zhc;

// In the order of the .proto files: verified-boot app, key-management requests (and the one
// response), their shared types.
const qrv_prototype_fn message_types[] = {
    qrv_prototype<zhc::GetStateRequest>,
    qrv_prototype<zhc::GetStateResponse>,
    qrv_prototype<lw::GenerateKeyRequest>,
    qrv_prototype<lw::GetKeyCharacteristicsRequest>,
    qrv_prototype<lw::ImportKeyRequest>,
    qrv_prototype<lw::ExportKeyRequest>,
    qrv_prototype<lw::StartAttestKeyRequest>,
    qrv_prototype<lw::UpgradeKeyRequest>,
    qrv_prototype<lw::DeleteKeyRequest>,
    qrv_prototype<lw::ContinueAttestKeyRequest>,
    qrv_prototype<lw::FinishAttestKeyRequest>,
    qrv_prototype<lw::BeginOperationRequest>,
    qrv_prototype<lw::UpdateOperationRequest>,
    qrv_prototype<lw::FinishOperationRequest>,
    qrv_prototype<lw::AbortOperationRequest>,
    qrv_prototype<lw::ImportWrappedKeyRequest>,
    qrv_prototype<lw::DeviceLockedRequest>,
    qrv_prototype<lw::ProvisionPresharedSecretRequest>,
    qrv_prototype<lw::ProvisionPresharedSecretResponse>,
    qrv_prototype<lw::IdentityStartAttestKeyRequest>,
    qrv_prototype<lw::IdentityFinishAttestKeyRequest>,
    qrv_prototype<lw::SarvenStartChannelRequest>,
    qrv_prototype<lw::SarvenStoreSecretRequest>,
    qrv_prototype<lw::SarvenReleaseSecretRequest>,
    qrv_prototype<lw::GenerateTeshKeyRequest>,
    qrv_prototype<lw::GenerateTeshCsrRequest>,
    qrv_prototype<lw::KeyParameter>,
    qrv_prototype<lw::KeyParameters>,
    qrv_prototype<lw::KeyBlob>,
    qrv_prototype<lw::OperationHandle>,
    qrv_prototype<lw::HardwareAuthToken>,
    qrv_prototype<lw::VerificationToken>,
    qrv_prototype<lw::RSAKey>,
    qrv_prototype<lw::ECKey>,
    qrv_prototype<lw::SymmetricKey>,
    qrv_prototype<lw::SarvenKey>,
    qrv_prototype<lw::SarvenSignature>,
    qrv_prototype<lw::SarvenSecret>,
    qrv_prototype<lw::MacedKey>,
    qrv_prototype<lw::KeysToSign>,
};

}  // namespace

// Taken from the array itself, so a new row is counted without further change.
size_t qrv_message_type_count() {
    return sizeof(message_types) / sizeof(message_types[0]);
}

const google::protobuf::MessageLite *qrv_message_type(size_t index) {
    // An index equal to the count is already past the end. This lets a caller walk the types from
    // 0 until it gets null.
    if (index >= qrv_message_type_count()) {
        return nullptr;
    }
    // Calls the entry and takes the address of the instance it refers to, not of a temporary, so
    // the pointer outlives this call.
    return &message_types[index]();
}

const google::protobuf::MessageLite *qrv_message_type_named(const char *name) {
    for (size_t i = 0; i < qrv_message_type_count(); i++) {
        // Never null here, because i stays below the count.
        const google::protobuf::MessageLite *type = qrv_message_type(i);
        // The package is part of the compared name, so "KeyBlob" alone finds nothing. The string
        // from GetTypeName lasts until the end of this expression, long enough for strcmp to read
        // it.
        if (strcmp(type->GetTypeName().c_str(), name) == 0) {
            return type;
        }
    }
    return nullptr;
}
