#include "sim/peers/anchor/anchor_core.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/bytes.h"

namespace sim::anchor {
namespace {

std::vector<uint8_t> derive_request(uint32_t out_len, uint8_t version, uint8_t source,
                                    const std::string &context) {
    std::vector<uint8_t> r(16);
    uint32_t words[3] = {4, out_len, (uint32_t)context.size()};
    memcpy(r.data(), words, 12);
    r[12] = version;
    r[13] = source;
    r.insert(r.end(), context.begin(), context.end());
    return r;
}

int32_t status_of(const Answer &a) {
    int32_t s = 0;
    memcpy(&s, a.bytes.data() + 4, 4);
    return s;
}

// Catches a derivation that ignores the version or the context, or is not repeatable.
TEST(AnchorCore, DerivationDependsOnVersionAndContextOnly) {
    AnchorCore core(nlohmann::json::object());
    auto a = core.handle(derive_request(32, 5, 1, "ctx"));
    auto b = core.handle(derive_request(32, 5, 2, "ctx"));
    auto c = core.handle(derive_request(32, 4, 1, "ctx"));
    auto d = core.handle(derive_request(32, 5, 1, "ctz"));
    ASSERT_EQ(a.bytes.size(), 40u);
    EXPECT_EQ(status_of(a), 0);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_NE(a.bytes, c.bytes);
    EXPECT_NE(a.bytes, d.bytes);
}

// Catches a service that derives keys for versions the device has not reached.
TEST(AnchorCore, RefusesVersionAboveCurrent) {
    AnchorCore core(nlohmann::json::parse(R"({"running_version": 3, "committed_version": 2})"));
    EXPECT_EQ(status_of(core.handle(derive_request(16, 3, 1, "x"))), 0);
    EXPECT_EQ(status_of(core.handle(derive_request(16, 3, 2, "x"))), -17);
    EXPECT_EQ(status_of(core.handle(derive_request(16, 1, 9, "x"))), -7);
    auto bad_len = derive_request(16, 1, 1, "x");
    bad_len.push_back(0);
    EXPECT_EQ(status_of(core.handle(bad_len)), -32);
}

// Catches fault switches that do not shape the reply the way tests rely on.
TEST(AnchorCore, FaultModesShapeTheReply) {
    AnchorCore core(nlohmann::json::parse(R"({"faults": [
        {"op": 5, "mode": "short", "count": 1},
        {"op": 5, "mode": "status", "status": 3, "count": 1},
        {"op": 4, "mode": "tiny", "count": 1},
        {"op": 4, "mode": "hang", "count": 1}]})"));
    std::vector<uint8_t> versions = {5, 0, 0, 0};
    EXPECT_EQ(core.handle(versions).bytes.size(), 23u);
    auto with_status = core.handle(versions);
    EXPECT_EQ(with_status.bytes.size(), 24u);
    EXPECT_EQ(status_of(with_status), 3);
    EXPECT_EQ(core.handle(versions).bytes.size(), 24u);  // faults spent
    EXPECT_EQ(core.handle(derive_request(16, 1, 1, "x")).bytes.size(), 7u);
    EXPECT_EQ(core.handle(derive_request(16, 1, 1, "x")).kind, Answer::kHang);
    EXPECT_EQ(core.handle(derive_request(16, 1, 1, "x")).bytes.size(), 24u);
}

// The ECDH vector of RFC 5903, section 8.1 (P-256): the initiator's private key i and
// public key g^i, the responder's r and g^r, and the shared X coordinate.
const char kRfcI[] = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
const char kRfcGi[] =
    "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
    "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
const char kRfcR[] = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
const char kRfcGr[] =
    "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
    "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
const char kRfcZ[] = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";
// The P-256 group order n.
const char kOrder[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

using velka_test::concat;
using velka_test::hex;
using velka_test::u32s;

std::vector<uint8_t> public_key_request(uint32_t source, const std::vector<uint8_t> &priv) {
    return concat(u32s({1, 32, source}), priv);
}

std::vector<uint8_t> exchange_request(uint32_t source, const std::vector<uint8_t> &peer,
                                      const std::vector<uint8_t> &priv) {
    return concat(concat(u32s({2, 32, 64, source}), peer), priv);
}

std::vector<uint8_t> payload_of(const Answer &a) {
    return std::vector<uint8_t>(a.bytes.begin() + 8, a.bytes.end());
}

// Catches public keys or shared secrets that are not standard P-256 (X || Y big-endian,
// the secret the X coordinate), for supplied keys and for the device key.
TEST(AnchorCore, PublicKeysAndExchangesMatchRfc5903) {
    AnchorCore core(nlohmann::json{{"device_private_key", kRfcR}});
    auto supplied = core.handle(public_key_request(1, hex(kRfcI)));
    EXPECT_EQ(status_of(supplied), 0);
    EXPECT_EQ(payload_of(supplied), hex(kRfcGi));
    auto device = core.handle(public_key_request(2, {}));
    EXPECT_EQ(payload_of(device), hex(kRfcGr));
    EXPECT_EQ(core.device_public_key(), hex(kRfcGr));

    auto z_supplied = core.handle(exchange_request(1, hex(kRfcGr), hex(kRfcI)));
    EXPECT_EQ(status_of(z_supplied), 0);
    EXPECT_EQ(payload_of(z_supplied), hex(kRfcZ));
    auto z_device = core.handle(exchange_request(2, hex(kRfcGi), {}));
    EXPECT_EQ(payload_of(z_device), hex(kRfcZ));
}

// Catches a peer that computes with a point off the curve, a private key of 0 or not below
// the order, or a request of the wrong shape, instead of refusing it.
TEST(AnchorCore, RefusesBadKeysAndMalformedRequests) {
    AnchorCore core(nlohmann::json::object());
    std::vector<uint8_t> off_curve = hex(kRfcGi);
    off_curve[63] ^= 1;
    std::vector<uint8_t> order_plus_one = hex(kOrder);
    order_plus_one[31]++;
    struct Case {
        const char *what;
        std::vector<uint8_t> request;
        int32_t status;
    } cases[] = {
        {"peer point off the curve", exchange_request(2, off_curve, {}), -8},
        {"private key 0", public_key_request(1, std::vector<uint8_t>(32, 0)), -8},
        {"private key n", public_key_request(1, hex(kOrder)), -8},
        {"private key n + 1", exchange_request(1, hex(kRfcGi), order_plus_one), -8},
        {"exchange with key 0", exchange_request(1, hex(kRfcGi), std::vector<uint8_t>(32, 0)), -8},
        {"public key, short key", public_key_request(1, std::vector<uint8_t>(31, 1)), -32},
        {"public key, device with a key", public_key_request(2, hex(kRfcI)), -32},
        {"public key, key size 33", concat(u32s({1, 33, 2}), {}), -32},
        {"public key, 8 bytes", u32s({1, 32}), -32},
        {"public key, source 3", public_key_request(3, {}), -7},
        {"exchange, no private key", exchange_request(1, hex(kRfcGi), {}), -32},
        {"exchange, extra byte", exchange_request(2, hex(kRfcGi), {0}), -32},
        {"exchange, public size 65", concat(concat(u32s({2, 32, 65, 2}), hex(kRfcGi)), {}), -32},
        {"exchange, header only", u32s({2, 32, 64, 2}), -32},
        {"exchange, source 0", exchange_request(0, hex(kRfcGi), {}), -7},
    };
    for (const Case &c : cases) {
        Answer a = core.handle(c.request);
        EXPECT_EQ(status_of(a), c.status) << c.what;
        EXPECT_EQ(a.bytes.size(), 8u) << c.what;
    }
    EXPECT_THROW(AnchorCore(nlohmann::json{{"device_private_key", kOrder}}), std::invalid_argument);
    EXPECT_THROW(AnchorCore(nlohmann::json{{"device_private_key", std::string(64, '0')}}),
                 std::invalid_argument);
}

// Catches a request log that shows a supplied private key, or one that hides other bytes.
TEST(AnchorCore, RequestRecordHidesSuppliedPrivateKeys) {
    AnchorCore hiding(nlohmann::json::object());
    AnchorCore showing(nlohmann::json{{"record_private_keys", true}});
    auto pub = public_key_request(1, hex(kRfcI));
    auto xchg = exchange_request(1, hex(kRfcGr), hex(kRfcI));
    const std::string xchg_head = "02000000200000004000000001000000" + std::string(kRfcGr);
    EXPECT_EQ(hiding.request_record(pub), "010000002000000001000000<private key>");
    EXPECT_EQ(hiding.request_record(xchg), xchg_head + "<private key>");
    // A malformed request's trailing bytes may be a key too.
    EXPECT_EQ(hiding.request_record(concat(pub, {0x99})), "010000002000000001000000<private key>");
    EXPECT_EQ(hiding.request_record(public_key_request(2, {})), "010000002000000002000000");
    EXPECT_EQ(hiding.request_record(exchange_request(2, hex(kRfcGr), {})),
              xchg_head.substr(0, 24) + "02000000" + kRfcGr);
    EXPECT_EQ(hiding.request_record({5, 0, 0, 0}), "05000000");
    EXPECT_EQ(showing.request_record(pub), "010000002000000001000000" + std::string(kRfcI));
    EXPECT_EQ(showing.request_record(xchg), xchg_head + kRfcI);
}

}  // namespace
}  // namespace sim::anchor
