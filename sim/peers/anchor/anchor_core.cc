#include "sim/peers/anchor/anchor_core.h"

#include <cstring>
#include <stdexcept>

#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include "sim/common/hex.h"

namespace sim::anchor {

namespace {

constexpr uint32_t kOpDeriveVersioned = 4;
constexpr uint32_t kOpGetVersions = 5;
constexpr uint32_t kVersionRunning = 1;
constexpr uint32_t kVersionCommitted = 2;
constexpr size_t kDeriveHeaderLen = 16;
constexpr size_t kMaxDeriveLen = 255 * 32;  // HKDF-SHA-256's limit

constexpr int32_t kErrInvalid = -7;
constexpr int32_t kErrNotAllowed = -17;
constexpr int32_t kErrNotSupported = -24;
constexpr int32_t kErrBadLen = -32;

constexpr char kSaltPrefix[] = "tesh-derive-v1";

uint32_t le32(const std::vector<uint8_t> &b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}

void put_le32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}

}  // namespace

std::vector<uint8_t> make_reply(int32_t status, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out;
    put_le32(out, 0);
    put_le32(out, (uint32_t)status);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

AnchorCore::AnchorCore(const nlohmann::json &settings) {
    nlohmann::json s = settings.is_object() ? settings : nlohmann::json::object();
    running_ = s.value("running_version", 7u);
    committed_ = s.value("committed_version", 5u);
    if (!sim::from_hex(s.value("device_secret", std::string(kDefaultDeviceSecret)), &secret_) ||
        secret_.size() != 32) {
        throw std::invalid_argument("anchor: device_secret must be 32 bytes");
    }
    if (s.contains("faults")) {
        for (const auto &f : s["faults"]) {
            Fault fault;
            if (f.contains("op") && f["op"].is_number()) {
                fault.op = f["op"].get<uint32_t>();
            }
            fault.mode = f.value("mode", std::string());
            if (f.contains("count")) {
                fault.count = f["count"].get<int64_t>();
            }
            fault.params = f;
            faults_.push_back(fault);
        }
    }
}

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

AnchorCore::Fault *AnchorCore::find_fault(std::optional<uint32_t> op, bool refuse) {
    for (auto &f : faults_) {
        if ((f.mode == "refuse") != refuse) {
            continue;
        }
        if (!refuse && f.op && (!op || *f.op != *op)) {
            continue;
        }
        if (f.count && *f.count <= 0) {
            continue;
        }
        if (f.count) {
            --*f.count;
        }
        return &f;
    }
    return nullptr;
}

bool AnchorCore::refuse_channel() {
    return find_fault(std::nullopt, true) != nullptr;
}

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
        p.resize(16, 0);
        return p;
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
    if (context_len != req.size() - kDeriveHeaderLen || out_len == 0 || out_len > kMaxDeriveLen ||
        req[14] != 0 || req[15] != 0) {
        *status = kErrBadLen;
        return {};
    }
    if (source != kVersionRunning && source != kVersionCommitted) {
        *status = kErrInvalid;
        return {};
    }
    uint32_t limit = source == kVersionRunning ? running_ : committed_;
    if (version > limit) {
        *status = kErrNotAllowed;
        return {};
    }
    std::vector<uint8_t> context(req.begin() + kDeriveHeaderLen, req.end());
    return derive(secret_, version, context, out_len);
}

Answer AnchorCore::handle(const std::vector<uint8_t> &request) {
    std::optional<uint32_t> op;
    if (request.size() >= 4) {
        op = le32(request, 0);
    }
    Fault *fault = find_fault(op, false);
    int32_t status = 0;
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
        a.bytes.resize(7);
    } else if (mode == "status") {
        a.bytes = make_reply(fault->params.value("status", (int32_t)-1), payload);
    } else if (mode == "short") {
        size_t keep = payload.empty() ? 0 : payload.size() - 1;
        keep = fault->params.value("payload_len", keep);
        payload.resize(std::min(keep, payload.size()));
        a.bytes = make_reply(status, payload);
    } else if (mode == "long") {
        payload.resize(payload.size() + fault->params.value("extra", (size_t)1), 0xa5);
        a.bytes = make_reply(status, payload);
    } else {
        a.bytes = make_reply(status, payload);
    }
    return a;
}

}  // namespace sim::anchor
