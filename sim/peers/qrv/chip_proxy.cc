/*
 * Answers the binary requests of a simulated chip. handle reads the header, counts the call,
 * decodes the payload by the command table, then applies a matching fault or has serve build the
 * reply. serve prefers an answer scripted in the settings to a built-in handler, and a command
 * with neither gets an empty success. The constructor reads the settings once and throws on bad
 * ones; fault uses, tallies and the provisioning result then change with the requests, without a
 * lock.
 */
#include "sim/peers/qrv/chip_proxy.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/sha.h>

#include "base/lib/qrv/proto/message_types.h"
#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/zhc/zhc.pb.h"
#include "sim/common/hex.h"
#include "sim/peers/common/fault_list.h"

namespace sim::qrv {

namespace {

constexpr size_t kRequestHeaderLen = 16;
constexpr size_t kReplyHeaderLen = 12;
constexpr uint32_t kCodecFailed = 5;
constexpr uint32_t kErrBadLen = (uint32_t)-32;
constexpr uint32_t kErrNotEnoughBuffer = (uint32_t)-10;

namespace lw = mirrak::app::lockwright;
namespace zhc = mirrak::app::zhc;

// Every command of the two apps that takes a request, with its request type, as the chip's
// schema pairs them: the peer's own copy, so that a wrong pairing on the client side is not
// agreed to here (a test holds this table against the client's).
const std::vector<Command> kCommands = {
    {1, 0, "GetState", qrv_prototype<zhc::GetStateRequest>, &ChipProxy::get_state},
    {2, 1, "GenerateKey", qrv_prototype<lw::GenerateKeyRequest>, nullptr},
    {2, 2, "GetKeyCharacteristics", qrv_prototype<lw::GetKeyCharacteristicsRequest>, nullptr},
    {2, 3, "ImportKey", qrv_prototype<lw::ImportKeyRequest>, nullptr},
    {2, 4, "ExportKey", qrv_prototype<lw::ExportKeyRequest>, nullptr},
    {2, 5, "StartAttestKey", qrv_prototype<lw::StartAttestKeyRequest>, nullptr},
    {2, 6, "UpgradeKey", qrv_prototype<lw::UpgradeKeyRequest>, nullptr},
    {2, 7, "DeleteKey", qrv_prototype<lw::DeleteKeyRequest>, nullptr},
    {2, 10, "BeginOperation", qrv_prototype<lw::BeginOperationRequest>, nullptr},
    {2, 11, "UpdateOperation", qrv_prototype<lw::UpdateOperationRequest>, nullptr},
    {2, 12, "FinishOperation", qrv_prototype<lw::FinishOperationRequest>, nullptr},
    {2, 13, "AbortOperation", qrv_prototype<lw::AbortOperationRequest>, nullptr},
    {2, 14, "ImportWrappedKey", qrv_prototype<lw::ImportWrappedKeyRequest>, nullptr},
    {2, 25, "ProvisionPresharedSecret", qrv_prototype<lw::ProvisionPresharedSecretRequest>,
     &ChipProxy::provision_preshared_secret},
    {2, 26, "ContinueAttestKey", qrv_prototype<lw::ContinueAttestKeyRequest>, nullptr},
    {2, 27, "FinishAttestKey", qrv_prototype<lw::FinishAttestKeyRequest>, nullptr},
    {2, 29, "DeviceLocked", qrv_prototype<lw::DeviceLockedRequest>, nullptr},
    {2, 32, "IdentityStartAttestKey", qrv_prototype<lw::IdentityStartAttestKeyRequest>, nullptr},
    {2, 33, "IdentityFinishAttestKey", qrv_prototype<lw::IdentityFinishAttestKeyRequest>, nullptr},
    {2, 35, "SarvenStartChannel", qrv_prototype<lw::SarvenStartChannelRequest>, nullptr},
    {2, 36, "SarvenStoreSecret", qrv_prototype<lw::SarvenStoreSecretRequest>, nullptr},
    {2, 37, "SarvenReleaseSecret", qrv_prototype<lw::SarvenReleaseSecretRequest>, nullptr},
    {2, 39, "GenerateTeshKey", qrv_prototype<lw::GenerateTeshKeyRequest>, nullptr},
    {2, 40, "GenerateTeshCsr", qrv_prototype<lw::GenerateTeshCsrRequest>, nullptr},
};

// Reads four bytes at off without a bounds check, so handle tests the request's length first. The
// copy takes the host's byte order, which must be little-endian to match put_le32.
uint32_t le32(const Bytes &b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}

void put_le32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}

Bytes from_hex(const std::string &hex) {
    Bytes out;
    if (!sim::from_hex(hex, &out)) {
        throw std::invalid_argument("qrv: \"hex\" must be pairs of hex digits");
    }
    return out;
}

// An absent key and "any" both give nullopt, which find_fault takes as matching every value; 0 is
// a real number and matches just app or command 0.
std::optional<uint32_t> number_or_any(const nlohmann::json &f, const char *key) {
    if (!f.contains(key) || f[key] == "any") {
        return std::nullopt;
    }
    if (!f[key].is_number_integer() || f[key].get<int64_t>() < 0) {
        throw std::invalid_argument(std::string("qrv: fault \"") + key +
                                    "\" is a number or \"any\"");
    }
    return f[key].get<uint32_t>();
}

const Command *find_command(uint32_t app, uint32_t command) {
    for (const Command &c : kCommands) {
        if (c.app == app && c.command == command) {
            return &c;
        }
    }
    return nullptr;
}

template <typename Message>
bool parse(const Bytes &payload, Message *m) {
    return m->ParseFromArray(payload.data(), (int)payload.size());
}

Bytes serialize(const google::protobuf::MessageLite &m) {
    std::string s = m.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// The separator keeps app 1, command 12 ("1/12") apart from app 11, command 2 ("11/2").
std::string command_key(uint32_t app, uint32_t command) {
    return std::to_string(app) + "/" + std::to_string(command);
}

uint32_t required_number(const nlohmann::json &j, const char *key) {
    if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<int64_t>() < 0 ||
        j[key].get<int64_t>() > UINT32_MAX) {
        throw std::invalid_argument(std::string("qrv: answer \"") + key +
                                    "\" is a number of 32 bits");
    }
    return j[key].get<uint32_t>();
}

// refuse acts in admit_channel, the others in handle. A mode added here also needs a branch there,
// or its fault uses up a count and changes nothing.
const char *const kModes[] = {"transport", "app_status", "tiny", "short", "long",
                              "payload",   "late",       "hang", "close", "refuse"};

}  // namespace

const std::vector<Command> &chip_commands() {
    return kCommands;
}

// Three little-endian words (zero, transport status, app status), then the payload. An empty
// payload gives 12 bytes; handle cuts some error replies to 8, which leaves out the app status.
Bytes make_reply(uint32_t transport, uint32_t app_status, const Bytes &payload) {
    Bytes out;
    put_le32(out, 0);
    put_le32(out, transport);
    put_le32(out, app_status);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

ChipProxy::ChipProxy(const nlohmann::json &settings) {
    nlohmann::json s = settings.is_object() ? settings : nlohmann::json::object();
    production_ = s.value("production", false);
    result_code_ = s.value("result_code", (int32_t)0);
    record_file_ = s.value("record_file", std::string());
    for (const auto &a : s.value("answers", nlohmann::json::array())) {
        Scripted scripted;
        if (a.contains("status")) {
            scripted.app_status = required_number(a, "status");
        }
        scripted.payload = from_hex(a.value("payload", std::string()));
        answers_[command_key(required_number(a, "app"), required_number(a, "command"))] = scripted;
    }
    for (const auto &f : s.value("faults", nlohmann::json::array())) {
        Fault fault;
        fault.app = number_or_any(f, "app");
        fault.command = number_or_any(f, "command");
        fault.mode = f.value("mode", std::string());
        bool known = false;
        for (const char *m : kModes) {
            known = known || fault.mode == m;
        }
        // An empty mode must not get through, since handle reads the empty string as no fault.
        if (!known) {
            throw std::invalid_argument("qrv: unknown fault mode \"" + fault.mode + "\"");
        }
        if (f.contains("count")) {
            fault.count = f["count"].get<int64_t>();
        }
        // Decoded just to throw on bad hex while the settings are read, rather than at the first
        // request that meets the fault.
        if (fault.mode == "payload") {
            (void)from_hex(f.value("hex", std::string()));
        }
        fault.params = f;
        faults_.push_back(fault);
    }
}

// Spends one use of the first fault that fits, in settings order. The refuse flag keeps two kinds
// apart: a connect does not use up a request's fault, nor a request a refusal.
ChipProxy::Fault *ChipProxy::find_fault(uint32_t app, uint32_t command, bool refuse) {
    return sim::peer::take_fault(faults_, [&](const Fault &f) {
        if ((f.mode == "refuse") != refuse) {
            return false;
        }
        return refuse || ((!f.app || *f.app == app) && (!f.command || *f.command == command));
    });
}

// Each call may use up a refusal: with a single refuse fault of count 2, the first two channels
// are turned away and the third gets in.
bool ChipProxy::admit_channel() {
    return find_fault(0, 0, true) == nullptr;
}

Bytes ChipProxy::get_state(const Bytes &payload, uint32_t *app_status) {
    mirrak::app::zhc::GetStateRequest request;
    if (!parse(payload, &request)) {
        *app_status = kCodecFailed;
        return {};
    }
    mirrak::app::zhc::GetStateResponse response;
    response.set_production_status(production_);
    return serialize(response);
}

// A result_code other than 0 goes back inside a response whose app status stays 0, and leaves the
// provisioning state alone. On success just the SHA-256 of the kak is kept, and a later success
// replaces it.
Bytes ChipProxy::provision_preshared_secret(const Bytes &payload, uint32_t *app_status) {
    mirrak::app::lockwright::ProvisionPresharedSecretRequest request;
    if (!parse(payload, &request)) {
        *app_status = kCodecFailed;
        return {};
    }
    mirrak::app::lockwright::ProvisionPresharedSecretResponse response;
    response.set_result_code(result_code_);
    if (result_code_ == 0) {
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256((const uint8_t *)request.kak().data(), request.kak().size(), digest);
        provisioned_ = true;
        kak_sha256_ = sim::to_hex(digest, sizeof(digest));
    }
    return serialize(response);
}

// Tallies the request whether or not it parses. A command that the table lacks has no type to
// parse with, so it counts as decoded and its type stays empty, which state shows as null.
bool ChipProxy::decode(uint32_t app, uint32_t command, const Bytes &payload) {
    Decoded &d = decoded_[command_key(app, command)];
    const Command *c = find_command(app, command);
    if (c == nullptr) {
        d.decoded++;
        return true;
    }
    const google::protobuf::MessageLite *type = &c->request_type();
    d.type = type->GetTypeName();
    std::unique_ptr<google::protobuf::MessageLite> request(type->New());
    bool ok = request->ParseFromArray(payload.data(), (int)payload.size());
    (ok ? d.decoded : d.failed)++;
    return ok;
}

Bytes ChipProxy::serve(uint32_t app, uint32_t command, const Bytes &payload, bool decoded,
                       uint32_t *app_status) {
    *app_status = 0;
    if (!decoded) {
        *app_status = kCodecFailed;
        return {};
    }
    // A scripted answer wins over the handler, which then does not run: scripting 2/25 leaves
    // provisioned_ as it was.
    auto scripted = answers_.find(command_key(app, command));
    if (scripted != answers_.end()) {
        *app_status = scripted->second.app_status;
        return scripted->second.payload;
    }
    const Command *c = find_command(app, command);
    return c == nullptr || c->handler == nullptr ? Bytes()
                                                 : (this->*(c->handler))(payload, app_status);
}

Answer ChipProxy::handle(const Bytes &request) {
    Answer a;
    // Below 16 bytes the header reads would run past the end. Such a request gets an 8-byte reply
    // and is neither counted nor matched with a fault.
    if (request.size() < kRequestHeaderLen) {
        a.bytes = make_reply(kErrBadLen, 0, {});
        a.bytes.resize(8);
        return a;
    }
    uint32_t app = le32(request, 4);
    uint32_t command = le32(request, 8);
    // Held in 64 bits so that capacity + 1 below cannot wrap to 0 when the caller sends
    // 0xffffffff.
    uint64_t capacity = le32(request, 12);
    calls_[command_key(app, command)]++;
    Bytes payload(request.begin() + kRequestHeaderLen, request.end());
    // Recorded whatever the answer: the caller's bytes are what the record shows.
    bool decoded = decode(app, command, payload);

    Fault *fault = find_fault(app, command, false);
    const std::string mode = fault ? fault->mode : std::string();
    // The modes from here down to payload return before serve, so a provisioning request that
    // meets one of them leaves provisioned_ unchanged.
    if (mode == "hang") {
        a.kind = Answer::kHang;
        return a;
    }
    if (mode == "close") {
        a.kind = Answer::kClose;
        return a;
    }
    if (mode == "transport") {
        a.bytes = make_reply(fault->params.value("status", (uint32_t)1), 0, {});
        a.bytes.resize(fault->params.value("len", kReplyHeaderLen) == 8 ? 8 : kReplyHeaderLen);
        return a;
    }
    if (mode == "payload") {
        a.bytes = make_reply(0, 0, from_hex(fault->params.value("hex", std::string())));
        return a;
    }

    uint32_t app_status = 0;
    Bytes reply_payload = serve(app, command, payload, decoded, &app_status);
    // serve has already run, so the client can see a failure although provisioned_ has become
    // true.
    if (mode == "app_status") {
        app_status = fault->params.value("status", (uint32_t)1);
    }
    // Replaces the served payload: a capacity of 100 gives 101 bytes. Tested before the size
    // check, so the reply is not turned into a kErrNotEnoughBuffer one.
    if (mode == "long") {
        // One byte over the capacity, within what the port carries.
        reply_payload.assign(std::min<uint64_t>(capacity + 1, kMaxMessage - kReplyHeaderLen), 0xa5);
    } else if (reply_payload.size() > capacity) {
        // The served payload does not fit, so the caller gets the 8-byte error; a tiny, short or
        // late fault then has no effect, though its use is spent.
        a.bytes = make_reply(kErrNotEnoughBuffer, 0, {});
        a.bytes.resize(8);
        return a;
    }
    a.bytes = make_reply(0, app_status, reply_payload);
    // Both cuts end inside the 12-byte header: tiny leaves 0 to 7 bytes and short 8 to 11, so for
    // short a len of 20 gives 11 and one of 3 gives 8.
    if (mode == "tiny") {
        a.bytes.resize(std::min<size_t>(fault->params.value("len", (size_t)7), 7));
    } else if (mode == "short") {
        a.bytes.resize(
            std::min<size_t>(std::max<size_t>(fault->params.value("len", (size_t)8), 8), 11));
    } else if (mode == "late") {
        a.delay_ms = fault->params.value("delay_ms", 6000u);
    }
    return a;
}

// handle adds one to calls and one to either decoded or failed for each request with a full
// header, so the tallies under a key agree.
nlohmann::json ChipProxy::state() const {
    nlohmann::json calls = nlohmann::json::object();
    for (const auto &[key, n] : calls_) {
        calls[key] = n;
    }
    nlohmann::json requests = nlohmann::json::object();
    for (const auto &[key, d] : decoded_) {
        requests[key] = {
            {"type", d.type.empty() ? nlohmann::json(nullptr) : nlohmann::json(d.type)},
            {"decoded", d.decoded},
            {"failed", d.failed}};
    }
    return {{"production", production_},
            {"provisioned", provisioned_},
            {"kak_sha256", provisioned_ ? nlohmann::json(kak_sha256_) : nlohmann::json(nullptr)},
            {"calls", calls},
            {"requests", requests}};
}

}  // namespace sim::qrv
