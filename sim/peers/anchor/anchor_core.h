// The security anchor core's provisioning service, as the simulated device's peer on
// "com.corvale.velka.lpb.tesh": the request logic, apart from the IPC around it.
//
// It holds the device's rollback versions (running and committed), a 32-byte device
// secret and the device's P-256 private key, and answers:
// - TESH_OP_GET_PUBLIC_KEY (1): the 64-byte public key (X || Y, big-endian) of the device
//   key (key source 2) or of the 32-byte private key that follows the header (source 1).
// - TESH_OP_KEY_EXCHANGE (2): the 32-byte P-256 ECDH secret (the X coordinate) of the
//   peer's 64-byte public key with the device key (source 2) or the private key that
//   follows the public key (source 1).
// - TESH_OP_GET_VERSIONS (5): status 0, u32 running, u32 committed, 8 zero bytes.
// - TESH_OP_DERIVE_VERSIONED (4): out_len bytes of
//     HKDF-SHA-256(secret = device secret, salt = "tesh-derive-v1" || version byte,
//                  info = the context)
//   for a version no higher than the current version of the requested source. The same
//   device, version and context always give the same bytes; the version source only
//   picks the limit.
// Statuses it reports: ERR_BAD_LEN (malformed request), ERR_INVALID (unknown version or
// key source), ERR_BAD_ARGS (a supplied private key of 0 or not below the group order, a
// peer point that is not on the curve), ERR_NOT_ALLOWED (version above the current one),
// ERR_NOT_SUPPORTED (an operation it does not serve).
//
// Settings: "running_version", "committed_version" (u32; defaults 7 and 5),
// "device_secret" (64 hex digits; default kDefaultDeviceSecret), "device_private_key" (64
// hex digits, a valid P-256 scalar; default kDefaultDevicePrivateKey),
// "record_private_keys" (bool, default false: request_record() writes supplied private
// keys as "<private key>"), "faults" (a list, below).
//
// A fault is {"op": N or "any", "mode": M, "count": C (default: every time), ...}:
//   "status"  answer normally but with "status" (any i32, positive too) in the header
//   "short"   cut the payload to "payload_len" bytes (default: one byte short)
//   "long"    add "extra" bytes (default 1) of payload
//   "tiny"    a 7-byte reply
//   "hang"    never answer this request
//   "close"   close the channel instead of answering
//   "refuse"  close every new channel at once (op is ignored)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::anchor {

constexpr char kDefaultDeviceSecret[] =
    "616e63686f722d636f72652d73696d756c617465642d6465766963652d303031";
// The simulated device's P-256 key; its public key is
// 02a045a978435413f34eb4864b13614fea3cf2e92c3dc01f7040a7da0ee62aaa
// 37f1ae9660d954b9ff529988ce526928646ac855a1ee34c5ccad4f1149aa73fd.
constexpr char kDefaultDevicePrivateKey[] =
    "0d9ba286ee246712bf87448b0d12c7a75d5dacf8dbd5ef1b259a4ebbb8f3594c";

// What the service does with one request.
struct Answer {
    enum Kind { kReply, kHang, kClose } kind = kReply;
    std::vector<uint8_t> bytes;  // the reply, for kReply
};

class AnchorCore {
public:
    explicit AnchorCore(const nlohmann::json &settings);

    Answer handle(const std::vector<uint8_t> &request);
    // Whether a new channel is to be closed at once.
    bool refuse_channel();

    uint32_t running_version() const {
        return running_;
    }
    uint32_t committed_version() const {
        return committed_;
    }
    // The derivation the service answers, for tests.
    static std::vector<uint8_t> derive(const std::vector<uint8_t> &device_secret, uint8_t version,
                                       const std::vector<uint8_t> &context, size_t out_len);
    const std::vector<uint8_t> &device_secret() const {
        return secret_;
    }
    const std::vector<uint8_t> &device_public_key() const {
        return device_public_;
    }
    // The public key (X || Y) of a 32-byte private key; empty for 0 or a scalar not below
    // the group order.
    static std::vector<uint8_t> public_key(const std::vector<uint8_t> &private_key);

    // The request as one line of hex for the request log, supplied private keys written
    // as "<private key>" unless the settings say "record_private_keys".
    std::string request_record(const std::vector<uint8_t> &request) const;

private:
    struct Fault {
        std::optional<uint32_t> op;  // none: any operation
        std::string mode;
        std::optional<int64_t> count;  // none: every time
        nlohmann::json params;
    };
    Fault *find_fault(std::optional<uint32_t> op, bool refuse);
    std::vector<uint8_t> serve(const std::vector<uint8_t> &request, int32_t *status);
    std::vector<uint8_t> serve_public_key(const std::vector<uint8_t> &request, int32_t *status);
    std::vector<uint8_t> serve_key_exchange(const std::vector<uint8_t> &request, int32_t *status);

    uint32_t running_ = 7;
    uint32_t committed_ = 5;
    std::vector<uint8_t> secret_;
    std::vector<uint8_t> device_private_;
    std::vector<uint8_t> device_public_;
    bool record_private_keys_ = false;
    std::vector<Fault> faults_;
};

// Reply bytes: header {0, status} then payload.
std::vector<uint8_t> make_reply(int32_t status, const std::vector<uint8_t> &payload);

}  // namespace sim::anchor
