// Client of the chip's key-management app (lockwright, app 2): one method per command
// that has a request type, each named after that type without "Request". Commands 0, 8, 9,
// 15 to 24, 28, 30, 31, 34, 38 and 41 have none.
#pragma once

#include <cstdint>

#include <google/protobuf/message_lite.h>

#include "base/lib/qrv/mirrak_proxy.h"

namespace mirrak::app::lockwright {
// Declared by name only, so that including this header does not pull in lockwright.pb.h. A caller
// that builds a request includes that header itself, as libqrv.cc does.
class GenerateKeyRequest;
class GetKeyCharacteristicsRequest;
class ImportKeyRequest;
class ExportKeyRequest;
class StartAttestKeyRequest;
class UpgradeKeyRequest;
class DeleteKeyRequest;
class BeginOperationRequest;
class UpdateOperationRequest;
class FinishOperationRequest;
class AbortOperationRequest;
class ImportWrappedKeyRequest;
class ProvisionPresharedSecretRequest;
class ContinueAttestKeyRequest;
class FinishAttestKeyRequest;
class DeviceLockedRequest;
class IdentityStartAttestKeyRequest;
class IdentityFinishAttestKeyRequest;
class SarvenStartChannelRequest;
class SarvenStoreSecretRequest;
class SarvenReleaseSecretRequest;
class GenerateTeshKeyRequest;
class GenerateTeshCsrRequest;
}  // namespace mirrak::app::lockwright

// Goes out as the second word of the request header, {0, app, command, capacity}.
#define LOCKWRIGHT_APP_ID 2u
// Limit for the outgoing request, separate from the reply's and larger.
#define LOCKWRIGHT_MAX_REQUEST 3072u
// Announced to the chip as the capacity word. A reply has a 12-byte header, so the longest message
// accepted is 12 + 2048 = 2060 bytes; a longer one fails the whole call as a link failure instead
// of being cut.
#define LOCKWRIGHT_REPLY_SIZE 2048u

// These numbers are the protocol with the chip: each is sent as the third header word, so changing
// one sends the request to another command.
#define LOCKWRIGHT_CMD_GENERATE_KEY 1u
#define LOCKWRIGHT_CMD_GET_KEY_CHARACTERISTICS 2u
#define LOCKWRIGHT_CMD_IMPORT_KEY 3u
#define LOCKWRIGHT_CMD_EXPORT_KEY 4u
#define LOCKWRIGHT_CMD_START_ATTEST_KEY 5u
#define LOCKWRIGHT_CMD_UPGRADE_KEY 6u
#define LOCKWRIGHT_CMD_DELETE_KEY 7u
// The numbering has gaps, here from 7 to 10, so a new command needs its explicit number, not the
// next free position.
#define LOCKWRIGHT_CMD_BEGIN_OPERATION 10u
#define LOCKWRIGHT_CMD_UPDATE_OPERATION 11u
#define LOCKWRIGHT_CMD_FINISH_OPERATION 12u
#define LOCKWRIGHT_CMD_ABORT_OPERATION 13u
#define LOCKWRIGHT_CMD_IMPORT_WRAPPED_KEY 14u
// With a 32-byte key the message is the 16-byte header {0, 2, 25, 2048}, then 0x0a 0x20 and the
// key: 50 bytes in all.
#define LOCKWRIGHT_CMD_PROVISION_PRESHARED_SECRET 25u
#define LOCKWRIGHT_CMD_CONTINUE_ATTEST_KEY 26u
#define LOCKWRIGHT_CMD_FINISH_ATTEST_KEY 27u
#define LOCKWRIGHT_CMD_DEVICE_LOCKED 29u
#define LOCKWRIGHT_CMD_IDENTITY_START_ATTEST_KEY 32u
#define LOCKWRIGHT_CMD_IDENTITY_FINISH_ATTEST_KEY 33u
#define LOCKWRIGHT_CMD_SARVEN_START_CHANNEL 35u
#define LOCKWRIGHT_CMD_SARVEN_STORE_SECRET 36u
#define LOCKWRIGHT_CMD_SARVEN_RELEASE_SECRET 37u
#define LOCKWRIGHT_CMD_GENERATE_TESH_KEY 39u
// Call takes the command as uint16_t, so a number above 65535 would lose its upper bits.
#define LOCKWRIGHT_CMD_GENERATE_TESH_CSR 40u

// Neither field has a default, so both must be set before the first call, as qrv_link_get does.
// The client keeps nothing else between calls.
struct LockwrightClient {
    MirrakProxy *proxy;  // the link's, not owned
    // Only the address is variable: with another number here, the calls would still use the limits
    // of this app.
    uint32_t app_id;

    using Reply = google::protobuf::MessageLite;

    // Each method sends its request to its command and parses the reply into reply (any
    // message, or none); the status word as qrv_app_call gives it.
    uint32_t GenerateKey(const mirrak::app::lockwright::GenerateKeyRequest &request, Reply *reply);
    // Reply is the protobuf base class, so the compiler does not notice a response message that
    // belongs to another command; the caller has to pair them.
    uint32_t GetKeyCharacteristics(
        const mirrak::app::lockwright::GetKeyCharacteristicsRequest &request, Reply *reply);
    uint32_t ImportKey(const mirrak::app::lockwright::ImportKeyRequest &request, Reply *reply);
    uint32_t ExportKey(const mirrak::app::lockwright::ExportKeyRequest &request, Reply *reply);
    uint32_t StartAttestKey(const mirrak::app::lockwright::StartAttestKeyRequest &request,
                            Reply *reply);
    uint32_t UpgradeKey(const mirrak::app::lockwright::UpgradeKeyRequest &request, Reply *reply);
    uint32_t DeleteKey(const mirrak::app::lockwright::DeleteKeyRequest &request, Reply *reply);
    uint32_t BeginOperation(const mirrak::app::lockwright::BeginOperationRequest &request,
                            Reply *reply);
    uint32_t UpdateOperation(const mirrak::app::lockwright::UpdateOperationRequest &request,
                             Reply *reply);
    uint32_t FinishOperation(const mirrak::app::lockwright::FinishOperationRequest &request,
                             Reply *reply);
    uint32_t AbortOperation(const mirrak::app::lockwright::AbortOperationRequest &request,
                            Reply *reply);
    uint32_t ImportWrappedKey(const mirrak::app::lockwright::ImportWrappedKeyRequest &request,
                              Reply *reply);
    // Status 0 alone does not mean that the key was taken. The app can answer with status 0 and a
    // result code such as -1 in the payload, so pass a reply and check its result_code.
    uint32_t ProvisionPresharedSecret(
        const mirrak::app::lockwright::ProvisionPresharedSecretRequest &request, Reply *reply);
    // Attestation is spread over commands 5, 26 and 27, and nothing here links the three calls or
    // checks their order.
    uint32_t ContinueAttestKey(const mirrak::app::lockwright::ContinueAttestKeyRequest &request,
                               Reply *reply);
    uint32_t FinishAttestKey(const mirrak::app::lockwright::FinishAttestKeyRequest &request,
                             Reply *reply);
    uint32_t DeviceLocked(const mirrak::app::lockwright::DeviceLockedRequest &request,
                          Reply *reply);
    uint32_t IdentityStartAttestKey(
        const mirrak::app::lockwright::IdentityStartAttestKeyRequest &request, Reply *reply);
    uint32_t IdentityFinishAttestKey(
        const mirrak::app::lockwright::IdentityFinishAttestKeyRequest &request, Reply *reply);
    uint32_t SarvenStartChannel(const mirrak::app::lockwright::SarvenStartChannelRequest &request,
                                Reply *reply);
    uint32_t SarvenStoreSecret(const mirrak::app::lockwright::SarvenStoreSecretRequest &request,
                               Reply *reply);
    uint32_t SarvenReleaseSecret(const mirrak::app::lockwright::SarvenReleaseSecretRequest &request,
                                 Reply *reply);
    uint32_t GenerateTeshKey(const mirrak::app::lockwright::GenerateTeshKeyRequest &request,
                             Reply *reply);
    // A method declared here also needs its LOCKWRIGHT_METHOD line in lockwright_client.cc, or its
    // callers fail to link.
    uint32_t GenerateTeshCsr(const mirrak::app::lockwright::GenerateTeshCsrRequest &request,
                             Reply *reply);

private:
    // qrv_app_call with this app's request limit and reply size.
    uint32_t Call(uint16_t command, const google::protobuf::MessageLite &request,
                  google::protobuf::MessageLite *reply);
};
