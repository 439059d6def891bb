// The chip peer's request logic: the two commands, the record, the identity check and the
// fault list, without IPC.
#include "sim/peers/qrv/chip_proxy.h"

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/zhc/zhc.pb.h"
#include "tests/common/bytes.h"

namespace {

using sim::qrv::Answer;
using sim::qrv::ChipProxy;
using velka_test::Bytes;
using velka_test::concat;
using velka_test::u32s;
using velka_test::word_at;

ChipProxy chip(const nlohmann::json &settings) {
    return ChipProxy(settings);
}

Bytes request(uint32_t app, uint32_t command, uint32_t capacity, const Bytes &payload = {}) {
    return concat(u32s({0, app, command, capacity}), payload);
}

Bytes kak_request(const Bytes &kak) {
    mirrak::app::lockwright::ProvisionPresharedSecretRequest r;
    r.set_kak(kak.data(), kak.size());
    std::string s = r.SerializeAsString();
    return request(2, 25, 2048, Bytes(s.begin(), s.end()));
}

Bytes payload_of(const Answer &a) {
    return Bytes(a.bytes.begin() + 12, a.bytes.end());
}

// Catches a production flag answered from anywhere but the settings, or a reply larger than
// the capacity the request announced.
TEST(ChipProxy, GetStateAnswersProduction) {
    for (bool production : {false, true}) {
        ChipProxy c = chip({{"production", production}});
        Answer a = c.handle(request(1, 0, 640));
        ASSERT_EQ(a.kind, Answer::kReply);
        EXPECT_EQ(word_at(a.bytes, 4), 0u);
        EXPECT_EQ(word_at(a.bytes, 8), 0u);
        mirrak::app::zhc::GetStateResponse r;
        Bytes p = payload_of(a);
        ASSERT_TRUE(r.ParseFromArray(p.data(), (int)p.size()));
        EXPECT_EQ(r.production_status(), production);
        // Capacity 0: the payload (two bytes when in production) does not fit.
        Bytes none = c.handle(request(1, 0, 0)).bytes;
        EXPECT_EQ(none.size(), production ? 8u : 12u);
    }
}

// Catches a key recorded when the app refused it, or a record whose digest is not the key's.
TEST(ChipProxy, ProvisioningRecord) {
    Bytes kak(32, 0x3c);
    Bytes digest(32);
    SHA256(kak.data(), kak.size(), digest.data());
    std::string want = velka_test::to_hex(digest);
    for (int32_t code : {0, 7}) {
        ChipProxy c = chip({{"result_code", code}});
        EXPECT_EQ(c.state()["provisioned"], false);
        Answer a = c.handle(kak_request(kak));
        mirrak::app::lockwright::ProvisionPresharedSecretResponse r;
        Bytes p = payload_of(a);
        ASSERT_TRUE(r.ParseFromArray(p.data(), (int)p.size()));
        EXPECT_EQ(r.result_code(), code);
        nlohmann::json s = c.state();
        EXPECT_EQ(s["provisioned"], code == 0);
        EXPECT_EQ(s["kak_sha256"], code == 0 ? nlohmann::json(want) : nlohmann::json(nullptr));
        EXPECT_EQ(s["calls"]["2/25"], 1);
    }
}

// Catches an unknown command that fails, a request that does not parse taken as good, and a
// request shorter than its header answered as a success.
TEST(ChipProxy, OtherRequests) {
    ChipProxy c = chip({});
    EXPECT_EQ(c.handle(request(2, 7, 2048, {0x0a, 0x00})).bytes, u32s({0, 0, 0}));
    EXPECT_EQ(c.handle(request(2, 25, 2048, {0x0a, 0x05})).bytes, u32s({0, 0, 5}));
    EXPECT_EQ(c.handle(request(1, 0, 640, {0x08})).bytes, u32s({0, 0, 5}));
    EXPECT_EQ(c.handle(Bytes(15, 0)).bytes, u32s({0, (uint32_t)-32}));
    EXPECT_EQ(c.state()["calls"], (nlohmann::json{{"1/0", 1}, {"2/25", 1}, {"2/7", 1}}));
}

// Catches a request decoded as another command's type (look-alike commands such as 11 and
// 12), a decode failure that is answered as a success or left out of the record, and a
// command without a request type that is refused.
TEST(ChipProxy, DecodesEachCommandsRequest) {
    struct Case {
        uint32_t app, command;
        const char *payload;  // hex
        const char *type;     // recorded type name, null for none
        uint32_t app_status;
    } cases[] = {
        {1, 0, "", "mirrak.app.zhc.GetStateRequest", 0},
        {2, 7, "0a00", "mirrak.app.lockwright.DeleteKeyRequest", 0},
        {2, 11, "2200", "mirrak.app.lockwright.UpdateOperationRequest", 0},
        // Field 6 is a token in FinishOperationRequest; as bytes of another type it parses
        // too, so the type name tells the commands apart.
        {2, 12, "3200", "mirrak.app.lockwright.FinishOperationRequest", 0},
        {2, 13, "", "mirrak.app.lockwright.AbortOperationRequest", 0},
        {2, 40, "12050a030a0101", "mirrak.app.lockwright.GenerateTeshCsrRequest", 0},
        {2, 36, "1203", "mirrak.app.lockwright.SarvenStoreSecretRequest", 5},
        {2, 8, "ff", nullptr, 0},
        {3, 1, "", nullptr, 0},
    };
    ChipProxy c = chip({});
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.app) + "/" + std::to_string(k.command));
        Answer a = c.handle(request(k.app, k.command, 0, velka_test::hex(k.payload)));
        EXPECT_EQ(a.bytes, u32s({0, 0, k.app_status}));
        nlohmann::json r =
            c.state()["requests"][std::to_string(k.app) + "/" + std::to_string(k.command)];
        EXPECT_EQ(r["type"], k.type ? nlohmann::json(k.type) : nlohmann::json(nullptr));
        EXPECT_EQ(r["decoded"], k.app_status == 0 ? 1 : 0);
        EXPECT_EQ(r["failed"], k.app_status == 0 ? 0 : 1);
    }
    // A fault that answers for the chip still leaves the request in the record.
    ChipProxy hanging = chip({{"faults", {{{"mode", "hang"}}}}});
    EXPECT_EQ(hanging.handle(request(2, 7, 0, {0x0a, 0x05})).kind, Answer::kHang);
    EXPECT_EQ(hanging.state()["requests"]["2/7"]["failed"], 1);
}

// Catches a scripted answer given to another command, one given to a request that does not
// decode, a scripted provisioning that still provisions, and scripts of the wrong shape.
TEST(ChipProxy, ScriptedAnswers) {
    ChipProxy c = chip({{"answers",
                         {{{"app", 2}, {"command", 7}, {"status", 9}, {"payload", "0a0161"}},
                          {{"app", 2}, {"command", 25}, {"payload", "0801"}}}}});
    EXPECT_EQ(c.handle(request(2, 7, 2048, {0x0a, 0x00})).bytes,
              concat(u32s({0, 0, 9}), {0x0a, 0x01, 0x61}));
    EXPECT_EQ(c.handle(request(2, 7, 2048, {0x0a, 0x05})).bytes, u32s({0, 0, 5}));
    EXPECT_EQ(c.handle(request(2, 6, 2048)).bytes, u32s({0, 0, 0}));
    // The scripted payload must fit the capacity like any reply.
    EXPECT_EQ(c.handle(request(2, 7, 2)).bytes.size(), 8u);
    EXPECT_EQ(c.handle(kak_request(Bytes(32, 1))).bytes, concat(u32s({0, 0, 0}), {0x08, 0x01}));
    EXPECT_FALSE(c.state()["provisioned"]);

    for (const nlohmann::json &bad : {
             nlohmann::json{{"command", 7}},
             nlohmann::json{{"app", 2}, {"command", -1}},
             nlohmann::json{{"app", 2}, {"command", 7}, {"status", "ok"}},
             nlohmann::json{{"app", 2}, {"command", 7}, {"payload", "0a0"}},
         }) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(chip({{"answers", {bad}}}), std::invalid_argument);
    }
}

// Catches a fault of the wrong shape, one applied to another app or command, or one that
// outlives its count.
TEST(ChipProxy, Faults) {
    struct Case {
        nlohmann::json fault;
        size_t len;          // reply length of a GetState with capacity 640
        uint32_t transport;  // word 1 (when len >= 8)
        Answer::Kind kind;
    } cases[] = {
        {{{"mode", "transport"}, {"status", 9}}, 12, 9, Answer::kReply},
        {{{"mode", "transport"}, {"status", 9}, {"len", 8}}, 8, 9, Answer::kReply},
        {{{"mode", "app_status"}, {"status", 2}}, 12, 0, Answer::kReply},
        {{{"mode", "tiny"}}, 7, 0, Answer::kReply},
        {{{"mode", "tiny"}, {"len", 0}}, 0, 0, Answer::kReply},
        {{{"mode", "short"}, {"len", 11}}, 11, 0, Answer::kReply},
        {{{"mode", "long"}}, 12 + 641, 0, Answer::kReply},
        {{{"mode", "payload"}, {"hex", "18"}}, 13, 0, Answer::kReply},
        {{{"mode", "hang"}}, 0, 0, Answer::kHang},
        {{{"mode", "close"}}, 0, 0, Answer::kClose},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fault.dump());
        nlohmann::json f = k.fault;
        f["app"] = 1;
        f["command"] = 0;
        f["count"] = 1;
        ChipProxy c = chip({{"faults", {f}}});
        // Another command and another app are not touched.
        EXPECT_EQ(c.handle(request(1, 1, 640)).bytes, u32s({0, 0, 0}));
        EXPECT_EQ(c.handle(request(2, 0, 640)).bytes, u32s({0, 0, 0}));
        Answer a = c.handle(request(1, 0, 640));
        EXPECT_EQ(a.kind, k.kind);
        if (k.kind == Answer::kReply) {
            EXPECT_EQ(a.bytes.size(), k.len);
            if (k.len >= 8) {
                EXPECT_EQ(word_at(a.bytes, 4), k.transport);
            }
        }
        // Spent after one use.
        EXPECT_EQ(c.handle(request(1, 0, 640)).bytes, u32s({0, 0, 0}));
    }
    ChipProxy late = chip({{"faults", {{{"mode", "late"}, {"delay_ms", 250}}}}});
    Answer a = late.handle(request(2, 9, 0));
    EXPECT_EQ(a.delay_ms, 250u);
    EXPECT_EQ(a.bytes, u32s({0, 0, 0}));
    EXPECT_THROW(chip({{"faults", {{{"mode", "slow"}}}}}), std::invalid_argument);
}

// Catches a refuse fault ignored or outlasting its count. (Which identities may connect is
// the peer skeleton's check: tests/peers and the chip system test cover it.)
TEST(ChipProxy, RefuseFaultRefusesItsCount) {
    ChipProxy open = chip({});
    EXPECT_TRUE(open.admit_channel());
    ChipProxy refusing = chip({{"faults", {{{"mode", "refuse"}, {"count", 1}}}}});
    EXPECT_FALSE(refusing.admit_channel());
    EXPECT_TRUE(refusing.admit_channel());
}

}  // namespace
