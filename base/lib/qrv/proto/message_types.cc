#include "base/lib/qrv/proto/message_types.h"

#include <string.h>

#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/lockwright/lockwright_types.pb.h"
#include "mirrak/app/zhc/zhc.pb.h"

namespace {

namespace lw = mirrak::app::lockwright;
namespace zhc = mirrak::app::zhc;

template <typename M>
const google::protobuf::MessageLite &prototype() {
    return M::default_instance();
}

using prototype_fn = const google::protobuf::MessageLite &(*)();

// In the order of the .proto files: verified-boot app, key-management requests (and the one
// response), their shared types.
const prototype_fn message_types[] = {
    prototype<zhc::GetStateRequest>,
    prototype<zhc::GetStateResponse>,
    prototype<lw::GenerateKeyRequest>,
    prototype<lw::GetKeyCharacteristicsRequest>,
    prototype<lw::ImportKeyRequest>,
    prototype<lw::ExportKeyRequest>,
    prototype<lw::StartAttestKeyRequest>,
    prototype<lw::UpgradeKeyRequest>,
    prototype<lw::DeleteKeyRequest>,
    prototype<lw::ContinueAttestKeyRequest>,
    prototype<lw::FinishAttestKeyRequest>,
    prototype<lw::BeginOperationRequest>,
    prototype<lw::UpdateOperationRequest>,
    prototype<lw::FinishOperationRequest>,
    prototype<lw::AbortOperationRequest>,
    prototype<lw::ImportWrappedKeyRequest>,
    prototype<lw::DeviceLockedRequest>,
    prototype<lw::ProvisionPresharedSecretRequest>,
    prototype<lw::ProvisionPresharedSecretResponse>,
    prototype<lw::IdentityStartAttestKeyRequest>,
    prototype<lw::IdentityFinishAttestKeyRequest>,
    prototype<lw::SarvenStartChannelRequest>,
    prototype<lw::SarvenStoreSecretRequest>,
    prototype<lw::SarvenReleaseSecretRequest>,
    prototype<lw::GenerateTeshKeyRequest>,
    prototype<lw::GenerateTeshCsrRequest>,
    prototype<lw::KeyParameter>,
    prototype<lw::KeyParameters>,
    prototype<lw::KeyBlob>,
    prototype<lw::OperationHandle>,
    prototype<lw::HardwareAuthToken>,
    prototype<lw::VerificationToken>,
    prototype<lw::RSAKey>,
    prototype<lw::ECKey>,
    prototype<lw::SymmetricKey>,
    prototype<lw::SarvenKey>,
    prototype<lw::SarvenSignature>,
    prototype<lw::SarvenSecret>,
    prototype<lw::MacedKey>,
    prototype<lw::KeysToSign>,
};

}  // namespace

size_t qrv_message_type_count() {
    return sizeof(message_types) / sizeof(message_types[0]);
}

const google::protobuf::MessageLite *qrv_message_type(size_t index) {
    if (index >= qrv_message_type_count()) {
        return nullptr;
    }
    return &message_types[index]();
}

const google::protobuf::MessageLite *qrv_message_type_named(const char *name) {
    for (size_t i = 0; i < qrv_message_type_count(); i++) {
        const google::protobuf::MessageLite *type = qrv_message_type(i);
        if (strcmp(type->GetTypeName().c_str(), name) == 0) {
            return type;
        }
    }
    return nullptr;
}
