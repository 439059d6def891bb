/*
 * Answers binary requests for versioned key derivation, P-256 public keys, key exchange and
 * version numbers, and can spoil its answers on demand. handle() reads the operation from the
 * first four bytes, looks for a matching fault, lets serve() check and compute, and wraps the
 * result with make_reply(). A refused request travels as a negative status with an empty payload,
 * while exceptions are kept for bad settings and failed crypto calls. The constructor loads the
 * secret, the device key pair and the two versions, and the request code only reads them.
 */
#include "sim/peers/anchor/anchor_core.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>
#include <openssl/nid.h>

#include "lib/lpb_tesh/lpb_tesh_msg.h"

#include "sim/common/hex.h"
#include "sim/peers/common/fault_list.h"

namespace sim::anchor {

namespace {

constexpr uint32_t kOpGetPublicKey = TESH_OP_GET_PUBLIC_KEY;
constexpr uint32_t kOpKeyExchange = TESH_OP_KEY_EXCHANGE;
constexpr uint32_t kOpDeriveVersioned = TESH_OP_DERIVE_VERSIONED;
constexpr uint32_t kOpGetVersions = TESH_OP_GET_VERSIONS;
constexpr uint32_t kVersionRunning = TESH_VERSION_RUNNING;
constexpr uint32_t kVersionCommitted = TESH_VERSION_COMMITTED;
constexpr size_t kDeriveHeaderLen = sizeof(tesh_derive_versioned_req);
constexpr size_t kMaxDeriveLen = 255 * 32;  // HKDF-SHA-256's limit
constexpr uint32_t kKeySupplied = TESH_KEY_SUPPLIED;
constexpr uint32_t kKeyDevice = TESH_KEY_DEVICE;
constexpr size_t kPrivateKeyLen = TESH_PRIVATE_KEY_SIZE;
constexpr size_t kPublicKeyLen = TESH_PUBLIC_KEY_SIZE;
constexpr size_t kSharedSecretLen = TESH_SHARED_SECRET_SIZE;
constexpr size_t kPublicKeyHeaderLen = sizeof(tesh_get_public_key_req);
constexpr size_t kExchangeHeaderLen = sizeof(tesh_key_exchange_req);
// Where a supplied private key starts in each request that may carry one.
constexpr size_t kPublicKeyPrivateOffset = kPublicKeyHeaderLen;
// The peer's public key lies between header and private key, so this is also the full length of an
// exchange that uses the device key.
constexpr size_t kExchangePrivateOffset = kExchangeHeaderLen + kPublicKeyLen;

constexpr int32_t kErrInvalid = -7;
constexpr int32_t kErrBadArgs = -8;
constexpr int32_t kErrNotAllowed = -17;
constexpr int32_t kErrNotSupported = -24;
constexpr int32_t kErrBadLen = -32;

constexpr char kSaltPrefix[] = "tesh-derive-v1";

// The caller must have checked that four bytes exist at off. memcpy() avoids an unaligned read and
// takes the host's byte order, which matches the wire on a little-endian machine.
uint32_t le32(const std::vector<uint8_t> &b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}

// Appends the lowest byte first: 0x01020304 becomes 04 03 02 01.
void put_le32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}

// BoringSSL hands out its shared built-in group, so callers don't free it.
const EC_GROUP *p256() {
    return EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
}

// The key of a 32-byte big-endian scalar; null for 0 or a scalar not below the order.
bssl::UniquePtr<EC_KEY> key_from_private(const uint8_t *priv) {
    // Reads exactly kPrivateKeyLen bytes, so callers check the length first.
    bssl::UniquePtr<BIGNUM> bn(BN_bin2bn(priv, kPrivateKeyLen, nullptr));
    if (!bn || BN_is_zero(bn.get()) || BN_cmp(bn.get(), EC_GROUP_get0_order(p256())) >= 0) {
        return nullptr;
    }
    bssl::UniquePtr<EC_KEY> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    // Only the private half is set. public_of() computes the point itself, and ECDH needs just the
    // scalar.
    if (!key || !EC_KEY_set_private_key(key.get(), bn.get())) {
        return nullptr;
    }
    return key;
}

// Multiplies the curve's generator by the private scalar. The uncompressed encoding is 65 bytes,
// 0x04 then X and Y; the lead byte is dropped and the 64 bytes of X || Y are returned.
std::vector<uint8_t> public_of(const EC_KEY *key) {
    bssl::UniquePtr<EC_POINT> point(EC_POINT_new(p256()));
    uint8_t encoded[1 + kPublicKeyLen];
    if (!point ||
        !EC_POINT_mul(p256(), point.get(), EC_KEY_get0_private_key(key), nullptr, nullptr,
                      nullptr) ||
        EC_POINT_point2oct(p256(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded,
                           sizeof(encoded), nullptr) != sizeof(encoded)) {
        throw std::runtime_error("anchor: public key computation failed");
    }
    return std::vector<uint8_t>(encoded + 1, encoded + sizeof(encoded));
}

// The point X || Y; null when it is not on the curve.
bssl::UniquePtr<EC_POINT> point_from(const uint8_t *xy) {
    uint8_t encoded[1 + kPublicKeyLen];
    // Puts back the uncompressed-point mark that the wire format leaves out.
    encoded[0] = 0x04;
    memcpy(encoded + 1, xy, kPublicKeyLen);
    bssl::UniquePtr<EC_POINT> point(EC_POINT_new(p256()));
    if (!point || !EC_POINT_oct2point(p256(), point.get(), encoded, sizeof(encoded), nullptr)) {
        // The failed decode leaves an entry in the thread's error queue, where a later, unrelated
        // check could take it for its own.
        ERR_clear_error();
        return nullptr;
    }
    return point;
}

}  // namespace

// A reply is a zero word, the status and the payload. Status -8 without payload gives 00 00 00 00
// f8 ff ff ff.
std::vector<uint8_t> make_reply(int32_t status, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out;
    put_le32(out, 0);
    put_le32(out, (uint32_t)status);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Settings that are not an object count as empty, so the defaults apply. A bad secret or key
// throws std::invalid_argument instead of leaving a half-configured object.
AnchorCore::AnchorCore(const nlohmann::json &settings) {
    nlohmann::json s = settings.is_object() ? settings : nlohmann::json::object();
    running_ = s.value("running_version", 7u);
    committed_ = s.value("committed_version", 5u);
    if (!sim::from_hex(s.value("device_secret", std::string(kDefaultDeviceSecret)), &secret_) ||
        secret_.size() != 32) {
        throw std::invalid_argument("anchor: device_secret must be 32 bytes");
    }
    if (sim::from_hex(s.value("device_private_key", std::string(kDefaultDevicePrivateKey)),
                      &device_private_)) {
        // public_key() returns nothing for a wrong length or a scalar out of range, and bad hex
        // skips the call, so the single test for an empty public key covers all three.
        device_public_ = public_key(device_private_);
    }
    if (device_public_.empty()) {
        throw std::invalid_argument(
            "anchor: device_private_key must be 32 bytes, not 0 and below the P-256 order");
    }
    record_private_keys_ = s.value("record_private_keys", false);
    if (s.contains("faults")) {
        for (const auto &f : s["faults"]) {
            Fault fault;
            // A fault without a numeric op keeps op unset and matches any request.
            if (f.contains("op") && f["op"].is_number()) {
                fault.op = f["op"].get<uint32_t>();
            }
            fault.mode = f.value("mode", std::string());
            if (f.contains("count")) {
                fault.count = f["count"].get<int64_t>();
            }
            // Keeps the whole entry, from which handle() later reads the fields of its mode, such
            // as "payload_len" or "extra".
            fault.params = f;
            faults_.push_back(fault);
        }
    }
}

// HKDF-SHA-256 with the context as info. The salt is the 14 characters of the prefix, without the
// terminating zero, plus the version byte, so the same context gives unrelated output for each
// version.
std::vector<uint8_t> AnchorCore::derive(const std::vector<uint8_t> &device_secret, uint8_t version,
                                        const std::vector<uint8_t> &context, size_t out_len) {
    std::vector<uint8_t> salt(kSaltPrefix, kSaltPrefix + strlen(kSaltPrefix));
    salt.push_back(version);
    std::vector<uint8_t> out(out_len);
    if (!HKDF(out.data(), out.size(), EVP_sha256(), device_secret.data(), device_secret.size(),
              salt.data(), salt.size(), context.data(), context.size())) {
        throw std::runtime_error("anchor: HKDF failed");
    }
    return out;
}

// An empty result means the key was refused, for its length or its value.
std::vector<uint8_t> AnchorCore::public_key(const std::vector<uint8_t> &private_key) {
    if (private_key.size() != kPrivateKeyLen) {
        return {};
    }
    bssl::UniquePtr<EC_KEY> key = key_from_private(private_key.data());
    return key ? public_of(key.get()) : std::vector<uint8_t>();
}

// Gives the request as hex, cut where a private key would start. The cut goes by the operation
// alone, not by the source or length fields, so a malformed request shows no bytes from that
// offset on either.
std::string AnchorCore::request_record(const std::vector<uint8_t> &request) const {
    size_t private_from = request.size();
    if (!record_private_keys_ && request.size() >= 4) {
        uint32_t op = le32(request, 0);
        if (op == kOpGetPublicKey) {
            private_from = kPublicKeyPrivateOffset;
        } else if (op == kOpKeyExchange) {
            private_from = kExchangePrivateOffset;
        }
    }
    std::string line = sim::to_hex(request.data(), std::min(private_from, request.size()));
    // Holds only when bytes were left out: a request that ends at or before the offset is printed
    // whole and gets no marker.
    if (private_from < request.size()) {
        line += "<private key>";
    }
    return line;
}

// Refusal faults and all others are looked up separately, so neither lookup can pick the other
// kind. For the others, a fault with an op needs the same op in the request and can't match one
// too short to have any. The pointer leads into faults_.
AnchorCore::Fault *AnchorCore::find_fault(std::optional<uint32_t> op, bool refuse) {
    return sim::peer::take_fault(faults_, [&](const Fault &f) {
        if ((f.mode == "refuse") != refuse) {
            return false;
        }
        return refuse || !f.op || (op && *f.op == *op);
    });
}

bool AnchorCore::refuse_channel() {
    // No request has been read at this point, so there is no op to match.
    return find_fault(std::nullopt, true) != nullptr;
}

// The key length field is checked for either source. After that the size must be exact: the header
// alone for the device key, the header plus the private key for a supplied one.
std::vector<uint8_t> AnchorCore::serve_public_key(const std::vector<uint8_t> &req,
                                                  int32_t *status) {
    if (req.size() < kPublicKeyHeaderLen || le32(req, 4) != kPrivateKeyLen) {
        *status = kErrBadLen;
        return {};
    }
    uint32_t source = le32(req, 8);
    if (source == kKeyDevice) {
        if (req.size() != kPublicKeyHeaderLen) {
            *status = kErrBadLen;
            return {};
        }
        // Computed once in the constructor, so no curve arithmetic is needed here.
        return device_public_;
    }
    if (source != kKeySupplied) {
        *status = kErrInvalid;
        return {};
    }
    if (req.size() != kPublicKeyHeaderLen + kPrivateKeyLen) {
        *status = kErrBadLen;
        return {};
    }
    bssl::UniquePtr<EC_KEY> key = key_from_private(req.data() + kPublicKeyPrivateOffset);
    if (!key) {
        *status = kErrBadArgs;
        return {};
    }
    return public_of(key.get());
}

std::vector<uint8_t> AnchorCore::serve_key_exchange(const std::vector<uint8_t> &req,
                                                    int32_t *status) {
    if (req.size() < kExchangeHeaderLen || le32(req, 4) != kPrivateKeyLen ||
        le32(req, 8) != kPublicKeyLen) {
        *status = kErrBadLen;
        return {};
    }
    uint32_t source = le32(req, 12);
    if (source != kKeyDevice && source != kKeySupplied) {
        *status = kErrInvalid;
        return {};
    }
    // Bytes after the public key are accepted only when the caller supplies its own key, and then
    // exactly kPrivateKeyLen of them.
    size_t want = kExchangePrivateOffset + (source == kKeySupplied ? kPrivateKeyLen : 0);
    if (req.size() != want) {
        *status = kErrBadLen;
        return {};
    }
    // Decoding also proves that the peer's point is on the curve, which must hold before the
    // private key is applied to it. A bad point and a bad scalar give the same status.
    bssl::UniquePtr<EC_POINT> peer = point_from(req.data() + kExchangeHeaderLen);
    bssl::UniquePtr<EC_KEY> key = key_from_private(
        source == kKeyDevice ? device_private_.data() : req.data() + kExchangePrivateOffset);
    if (!peer || !key) {
        *status = kErrBadArgs;
        return {};
    }
    std::vector<uint8_t> secret(kSharedSecretLen);
    // With no KDF given, the result is the raw X coordinate of the shared point, unhashed.
    if (ECDH_compute_key(secret.data(), secret.size(), peer.get(), key.get(), nullptr) !=
        (int)kSharedSecretLen) {
        throw std::runtime_error("anchor: ECDH failed");
    }
    return secret;
}

// Sets *status to 0 first, so the handlers write it only to refuse. Each length is checked before
// the fields it covers are read.
std::vector<uint8_t> AnchorCore::serve(const std::vector<uint8_t> &req, int32_t *status) {
    *status = 0;
    if (req.size() < 4) {
        *status = kErrBadLen;
        return {};
    }
    uint32_t op = le32(req, 0);
    if (op == kOpGetVersions) {
        if (req.size() != 4) {
            *status = kErrBadLen;
            return {};
        }
        std::vector<uint8_t> p;
        put_le32(p, running_);
        put_le32(p, committed_);
        // The two versions take 8 bytes, and zeros fill the payload up to 16.
        p.resize(16, 0);
        return p;
    }
    if (op == kOpGetPublicKey) {
        return serve_public_key(req, status);
    }
    if (op == kOpKeyExchange) {
        return serve_key_exchange(req, status);
    }
    if (op != kOpDeriveVersioned) {
        *status = kErrNotSupported;
        return {};
    }
    if (req.size() < kDeriveHeaderLen) {
        *status = kErrBadLen;
        return {};
    }
    uint32_t out_len = le32(req, 4);
    uint32_t context_len = le32(req, 8);
    uint8_t version = req[12];
    uint8_t source = req[13];
    // The context must fill the rest of the request exactly: with context_len 5, the request is
    // the header plus 5 bytes. out_len may be 1 to 8160, and the last two bytes checked here must
    // be zero.
    if (context_len != req.size() - kDeriveHeaderLen || out_len == 0 || out_len > kMaxDeriveLen ||
        req[14] != 0 || req[15] != 0) {
        *status = kErrBadLen;
        return {};
    }
    if (source != kVersionRunning && source != kVersionCommitted) {
        *status = kErrInvalid;
        return {};
    }
    // The source picks the ceiling. With the default versions, 7 running and 5 committed, a
    // request for version 6 passes against the running one and is refused against the committed
    // one.
    uint32_t limit = source == kVersionRunning ? running_ : committed_;
    if (version > limit) {
        *status = kErrNotAllowed;
        return {};
    }
    std::vector<uint8_t> context(req.begin() + kDeriveHeaderLen, req.end());
    // The source is not part of the derivation, so a version allowed under both ceilings gives the
    // same bytes under either.
    return derive(secret_, version, context, out_len);
}

Answer AnchorCore::handle(const std::vector<uint8_t> &request) {
    std::optional<uint32_t> op;
    if (request.size() >= 4) {
        op = le32(request, 0);
    }
    Fault *fault = find_fault(op, false);
    int32_t status = 0;
    // The request is served even when a fault applies, since several modes alter the true answer
    // instead of replacing it.
    std::vector<uint8_t> payload = serve(request, &status);

    Answer a;
    if (!fault) {
        a.bytes = make_reply(status, payload);
        return a;
    }
    const std::string &mode = fault->mode;
    if (mode == "hang") {
        a.kind = Answer::kHang;
    } else if (mode == "close") {
        a.kind = Answer::kClose;
    } else if (mode == "tiny") {
        a.bytes = make_reply(status, {});
        // One byte less than the 8-byte reply header.
        a.bytes.resize(7);
    } else if (mode == "status") {
        // Replaces only the status, with -1 by default; the payload that was computed still goes
        // along.
        a.bytes = make_reply(fault->params.value("status", (int32_t)-1), payload);
    } else if (mode == "short") {
        // Drops the last byte unless "payload_len" says how many to keep. A payload of 32 becomes
        // 31, and a "payload_len" of 40 leaves it at 32, because min() never lets it grow.
        size_t keep = payload.empty() ? 0 : payload.size() - 1;
        keep = fault->params.value("payload_len", keep);
        payload.resize(std::min(keep, payload.size()));
        a.bytes = make_reply(status, payload);
    } else if (mode == "long") {
        // Appends filler, one byte by default, behind an otherwise correct payload.
        payload.resize(payload.size() + fault->params.value("extra", (size_t)1), 0xa5);
        a.bytes = make_reply(status, payload);
    } else {
        // A mode not known here leaves the answer as it was.
        a.bytes = make_reply(status, payload);
    }
    return a;
}

}  // namespace sim::anchor
