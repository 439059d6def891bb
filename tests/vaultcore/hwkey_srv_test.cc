// The key service's request handling and derivations, in one process: the fake kernel
// carries the messages, the CDT and anchor-core ports are played by the test, and the
// engine driver runs against the SSS engine model.
#include "app/vaultcore/hwkey_srv.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwkey_handles.h"
#include "app/vaultcore/hwkey_msg.h"
#include "lib/cdt/cdt.h"
#include "lib/lpb_tesh/lpb_tesh.h"
#include "platform/vipc/fake_kernel.h"
#include "sim/devices/sss/keymgr_unit.h"
#include "sim/devices/sss/sss_engine.h"
#include "sim/peers/anchor/anchor_core.h"
#include "tests/common/sss_test_engine.h"
#include "tests/vaultcore/expected_prf.h"

namespace fk = fake_kernel;
using Bytes = std::vector<uint8_t>;

namespace {

using velka_test::concat;
using velka_test::expected_prf;
using velka_test::hex;
using velka_test::kPrfClient12Short;
using velka_test::kPrfClient2Ctx33;
using velka_test::u32s;
using velka_test::uuid_bytes;
using velka_test::word_at;

// The engine brought up for the process; each test's SetUp resets its model.
sim::sss::SssEngine &engine() {
    static sim::sss::SssEngine &model = sss_test::Engine::get().model();
    return model;
}

Bytes derive_msg(uint32_t kdf, const Bytes &context, uint32_t op_id = 77) {
    return concat(u32s({HWKEY_CMD_DERIVE_KEY, op_id, 0xdead, kdf, 0x55}), context);
}

struct Versioned {
    uint32_t kdf = 0;
    uint32_t source = HWKEY_ROLLBACK_RUNNING;
    int32_t versions[8] = {};
    uint32_t options = 0;
    uint32_t key_len = 16;
};

Bytes versioned_msg(const Versioned &v, const Bytes &context) {
    Bytes m = u32s({HWKEY_CMD_DERIVE_VERSIONED_KEY, 9, 0, v.kdf, v.source});
    for (int32_t x : v.versions) {
        m = concat(m, u32s({(uint32_t)x}));
    }
    return concat(concat(m, u32s({v.options, v.key_len})), context);
}

// Prints the failed results to stderr (where a death test's parent shows them); how many.
int print_failures(const testing::TestPartResultArray &results) {
    int failed = 0;
    for (int i = 0; i < results.size(); i++) {
        const testing::TestPartResult &r = results.GetTestPartResult(i);
        if (r.failed()) {
            fprintf(stderr, "%s:%d: %s\n", r.file_name(), r.line_number(), r.message());
            failed++;
        }
    }
    return failed;
}

class HwkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine().reset();
        engine().set_logging(false);
        fk::reset();
        testing::internal::CaptureStderr();
        // Forget an anchor-core channel an earlier test left behind.
        (void)lpb_tesh_get_version(true);
        ASSERT_EQ(sss_init(), 0);
        (void)testing::internal::GetCapturedStderr();
        km()->record_prf_messages();
        serve_cdt();
        serve_anchor(nlohmann::json::object());
    }
    void TearDown() override {
        for (auto &[chan, ctx] : channels_) {
            hwkey_close_channel(ctx);
        }
    }
    sim::sss::KeyManagerUnit *km() {
        return engine().unit<sim::sss::KeyManagerUnit>();
    }
    void serve_cdt() {
        fk::serve(CDT_SERVICE_PORT, {[this](handle_t srv, const fk::Bytes &req) {
                      cdt_queries_++;
                      if (cdt_fail_) {
                          fk::reply(srv, u32s({3, (uint32_t)-5}));
                          return;
                      }
                      Bytes r = u32s({3, 0, word_at(req, 8), 0});
                      fk::reply(srv, concat(r, u32s({(uint32_t)cdt_flag0_, 0})));
                  }});
    }
    void serve_anchor(const nlohmann::json &settings) {
        anchor_ = std::make_unique<sim::anchor::AnchorCore>(settings);
        fk::serve(LPB_TESH_PORT, {[this](handle_t srv, const fk::Bytes &req) {
                      anchor_requests_.push_back(req);
                      auto a = anchor_->handle(req);
                      if (a.kind == sim::anchor::Answer::kReply) {
                          fk::reply(srv, a.bytes);
                      }
                  }});
    }
    // A client channel of identity who; returns the client's end.
    handle_t connect(const app_uuid &who) {
        if (fk::port_handle(HWKEY_PORT) == NO_HANDLE) {
            create_port(HWKEY_PORT, 1, HWKEY_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
        }
        handle_t client = fk::connect_as(HWKEY_PORT, who);
        app_uuid peer{};
        handle_t server = accept_channel(fk::port_handle(HWKEY_PORT), &peer);
        void *ctx = nullptr;
        EXPECT_EQ(hwkey_open_channel(nullptr, server, &peer, &ctx), 0);
        channels_[client] = ctx;
        servers_[client] = server;
        return client;
    }
    // Sends msg and serves it; the service's result, and the reply in *reply (empty when
    // none).
    int request(handle_t client, const Bytes &msg, Bytes *reply) {
        fk::send(client, msg);
        int rc = hwkey_serve_request(nullptr, servers_[client], channels_[client]);
        reply->clear();
        fk::receive(client, reply);
        return rc;
    }
    // The body of Client6DiagnosticRunsOnceOnTheSecondDerivation, in its own process.
    void check_client6_diagnostic();
    Bytes derive(const app_uuid &who, const Bytes &context, uint32_t *status) {
        handle_t c = connect(who);
        Bytes reply;
        request(c, derive_msg(0, context), &reply);
        *status = word_at(reply, 8);
        return Bytes(reply.begin() + 20, reply.end());
    }

    uint64_t cdt_flag0_ = 0;
    bool cdt_fail_ = false;
    int cdt_queries_ = 0;
    std::unique_ptr<sim::anchor::AnchorCore> anchor_;
    std::vector<Bytes> anchor_requests_;
    std::map<handle_t, void *> channels_;
    std::map<handle_t, handle_t> servers_;
};

// Catches malformed messages answered instead of closing the channel.
TEST_F(HwkeyTest, MalformedMessagesGetNoReply) {
    const Bytes full = versioned_msg({}, {});
    const Bytes cases[] = {
        Bytes(11, 0),                             // below the 12-byte minimum
        u32s({HWKEY_CMD_GET_SLOT_KEY, 1, 0, 0}),  // command 0 shorter than 20
        u32s({HWKEY_CMD_DERIVE_KEY, 1, 0, 0}),    // command 2 shorter than 20
        Bytes(full.begin(), full.end() - 1),      // command 4 shorter than 60
    };
    for (const auto &msg : cases) {
        handle_t c = connect(client2_uuid);
        Bytes reply;
        testing::internal::CaptureStderr();
        EXPECT_EQ(request(c, msg, &reply), ERR_BAD_LEN) << msg.size();
        (void)testing::internal::GetCapturedStderr();
        EXPECT_TRUE(reply.empty());
    }
}

// Catches wrong statuses, reply lengths or echoed fields, one request case per row.
TEST_F(HwkeyTest, StatusTable) {
    Versioned bad_index;
    bad_index.versions[3] = 9;
    Versioned unversioned_empty;
    unversioned_empty.key_len = 0;
    unversioned_empty.kdf = 9;
    Versioned too_long;
    too_long.key_len = 1989;
    Versioned version_256;
    version_256.versions[0] = 256;
    version_256.options = HWKEY_SHARED_KEY;
    // Lengths and versions compared as signed would let these through.
    Versioned key_len_high_bit;
    key_len_high_bit.key_len = 0x80000000u;
    Versioned version_minus_2;
    version_minus_2.versions[0] = -2;
    // Above the engine PRF's 512 bytes: the derivation itself fails.
    Versioned unversioned_513;
    unversioned_513.key_len = 513;
    struct Case {
        const char *name;
        Bytes msg;
        uint32_t status;
        size_t reply_len;
    } cases[] = {
        {"empty key id", u32s({0, 1, 0, 0, 0}), HWKEY_STATUS_NOT_FOUND, 20},
        {"unknown key id", concat(u32s({0, 1, 0, 0, 0}), Bytes{'a', 'b'}), HWKEY_STATUS_NOT_FOUND,
         20},
        {"2028-byte context", derive_msg(0, Bytes(2028, 1)), HWKEY_STATUS_BAD_LENGTH, 2048},
        {"kdf 7 empty", derive_msg(7, {}), HWKEY_STATUS_INVALID, 20},
        {"kdf 7", derive_msg(7, Bytes(5, 1)), HWKEY_STATUS_UNSUPPORTED, 25},
        {"version index 3", versioned_msg(bad_index, Bytes(4, 1)), HWKEY_STATUS_INVALID, 60},
        {"unversioned key_len 0", versioned_msg(unversioned_empty, {}), HWKEY_STATUS_OK, 60},
        {"key_len 1989", versioned_msg(too_long, Bytes(4, 1)), HWKEY_STATUS_BAD_LENGTH, 60},
        {"version 256", versioned_msg(version_256, Bytes(4, 1)), HWKEY_STATUS_INVALID, 60},
        {"key_len 0x80000000", versioned_msg(key_len_high_bit, Bytes(4, 1)),
         HWKEY_STATUS_BAD_LENGTH, 60},
        {"version -2", versioned_msg(version_minus_2, Bytes(4, 1)), HWKEY_STATUS_INVALID, 60},
        {"unversioned key_len 513", versioned_msg(unversioned_513, Bytes(4, 1)),
         HWKEY_STATUS_FAILED, 60},
        {"unknown command", u32s({6, 5, 0}), HWKEY_STATUS_UNSUPPORTED, 12},
    };
    handle_t c = connect(client2_uuid);
    for (const auto &tc : cases) {
        Bytes reply;
        testing::internal::CaptureStderr();
        int rc = request(c, tc.msg, &reply);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_GT(rc, 0) << tc.name;
        ASSERT_EQ(reply.size(), tc.reply_len) << tc.name;
        EXPECT_EQ(word_at(reply, 0), word_at(tc.msg, 0) | 1) << tc.name;
        EXPECT_EQ(word_at(reply, 4), word_at(tc.msg, 4)) << tc.name;
        EXPECT_EQ(word_at(reply, 8), tc.status) << tc.name;
        if (reply.size() >= 60 && word_at(tc.msg, 0) == 4) {
            EXPECT_EQ(word_at(reply, 56), 0u) << tc.name << ": key_len kept";
        }
        for (size_t i = word_at(tc.msg, 0) == 4 ? 60 : 20; i < reply.size(); i++) {
            ASSERT_EQ(reply[i], 0) << tc.name << ": key bytes of a failure";
        }
        if (std::string(tc.name) == "version index 3") {
            EXPECT_NE(log.find("Unsupported rollback version set: 3"), std::string::npos) << log;
        }
    }
    // Nothing of a failed check reached the anchor core.
    EXPECT_TRUE(anchor_requests_.empty());
}

// Catches a key that is not the PRF over the identity and context, not repeatable, of the
// wrong length, or fed to the engine with other message bytes.
TEST_F(HwkeyTest, DeriveIsThePrfOverIdentityAndContext) {
    Bytes ctx(33, 0x5a);
    uint32_t status = 99;
    Bytes key = derive(client2_uuid, ctx, &status);
    EXPECT_EQ(status, 0u);
    Bytes data = concat(uuid_bytes(client2_uuid), ctx);
    EXPECT_EQ(key, expected_prf(data, 33));
    EXPECT_EQ(key, hex(kPrfClient2Ctx33));
    // Three blocks, each message as laid out, counters 1 to 3.
    const auto &msgs = km()->prf_messages();
    ASSERT_EQ(msgs.size(), 3u);
    Bytes first = concat(concat(Bytes{1}, data), Bytes{0});
    first = concat(concat(first, Bytes(deploy_prf_label, deploy_prf_label + 16)), u32s({33 * 8}));
    EXPECT_EQ(msgs[0], first);
    EXPECT_EQ(msgs[2][0], 3);
    EXPECT_EQ(derive(client2_uuid, ctx, &status), key);
    EXPECT_FALSE(km()->key_present()) << "PRF key left in the key manager";
}

// Catches keys that are not bound to the client, and the identity-size switch.
TEST_F(HwkeyTest, ClientBindingAndIdentitySize) {
    Bytes ctx = {1, 2, 3};
    uint32_t s = 0;
    // client12 and client13 agree in their first 8 identity bytes only.
    Bytes k12 = derive(client12_uuid, ctx, &s);
    Bytes k13 = derive(client13_uuid, ctx, &s);
    EXPECT_NE(k12, k13);
    EXPECT_NE(k12, derive(client2_uuid, ctx, &s));
    cdt_flag0_ = 2;  // any value but 1 means 16 bytes
    EXPECT_EQ(derive(client12_uuid, ctx, &s), k12);
    cdt_flag0_ = 1;
    Bytes short12 = derive(client12_uuid, ctx, &s);
    EXPECT_EQ(short12, derive(client13_uuid, ctx, &s));
    EXPECT_EQ(short12, expected_prf(concat(uuid_bytes(client12_uuid, 8), ctx), 3));
    EXPECT_EQ(short12, hex(kPrfClient12Short));
}

// Catches the 480-byte input limit applied with the wrong identity size.
TEST_F(HwkeyTest, InputLimitFollowsIdentitySize) {
    struct {
        uint64_t flag;
        size_t len;
        uint32_t status;
    } cases[] = {{1, 472, 0}, {1, 473, 3}, {0, 464, 0}, {0, 465, 3}};
    for (const auto &c : cases) {
        cdt_flag0_ = c.flag;
        uint32_t status = 99;
        Bytes key = derive(client2_uuid, Bytes(c.len, 7), &status);
        EXPECT_EQ(status, c.status) << c.flag << "/" << c.len;
        EXPECT_EQ(key.size(), c.len);
    }
}

// Catches an engine failure answered with key bytes, another status than 1, or a PRF key
// left in the key manager.
TEST_F(HwkeyTest, EngineFailureIsStatusOneWithZeros) {
    Versioned unversioned;
    Versioned unique;
    unique.versions[0] = 1;
    const struct {
        const char *name;
        Bytes msg;
        size_t reply_len;
    } cases[] = {
        {"command 2", derive_msg(0, Bytes(8, 4)), 28},
        {"command 4 unversioned", versioned_msg(unversioned, Bytes(8, 4)), 60},
        {"command 4 unique", versioned_msg(unique, Bytes(8, 4)), 60},
    };
    ASSERT_TRUE(engine().set_fault("km_prf_key_missing", true));
    handle_t c = connect(client2_uuid);
    for (const auto &tc : cases) {
        Bytes reply;
        testing::internal::CaptureStderr();
        EXPECT_GT(request(c, tc.msg, &reply), 0) << tc.name;
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(reply.size(), tc.reply_len) << tc.name;
        EXPECT_EQ(word_at(reply, 8), (uint32_t)HWKEY_STATUS_FAILED) << tc.name;
        size_t header = word_at(tc.msg, 0) == HWKEY_CMD_DERIVE_VERSIONED_KEY ? 60 : 20;
        EXPECT_EQ(Bytes(reply.begin() + (long)header, reply.end()), Bytes(tc.reply_len - header, 0))
            << tc.name;
        if (header == 60) {
            EXPECT_EQ(word_at(reply, 56), 0u) << tc.name;
        }
        EXPECT_NE(log.find("crypto_derive_rek_key failed -31"), std::string::npos) << log;
        EXPECT_FALSE(km()->key_present()) << tc.name;
    }
    engine().set_fault("km_prf_key_missing", false);
}

// Catches key bytes that a failed slot handler left in the key buffer reaching the zeros of
// a later failed command 2.
TEST_F(HwkeyTest, KeyBufferIsWipedAfterASlotReply) {
    static const key_slot_handler messy = [](const key_slot *, uint8_t *kbuf, size_t,
                                             size_t *klen) {
        memset(kbuf, 0xaa, 64);
        *klen = 0;
        return HWKEY_STATUS_FAILED;
    };
    static const key_slot table[] = {{"messy", &client2_uuid, nullptr, messy}};
    key_slots = table;
    key_slot_cnt = 1;
    handle_t c = connect(client2_uuid);
    Bytes reply;
    request(c, concat(u32s({HWKEY_CMD_GET_SLOT_KEY, 1, 0, 0, 0}), Bytes{'m', 'e', 's', 's', 'y'}),
            &reply);
    key_slots = nullptr;
    key_slot_cnt = 0;
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(word_at(reply, 8), (uint32_t)HWKEY_STATUS_FAILED);
    testing::internal::CaptureStderr();
    request(c, derive_msg(7, Bytes(64, 1)), &reply);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(reply.size(), 84u);
    EXPECT_EQ(word_at(reply, 8), (uint32_t)HWKEY_STATUS_UNSUPPORTED);
    EXPECT_EQ(Bytes(reply.begin() + 20, reply.end()), Bytes(64, 0));
}

// Catches a derivation that goes on without the identity size.
TEST_F(HwkeyTest, CdtFailureEndsTheProgram) {
    cdt_fail_ = true;
    EXPECT_DEATH(
        {
            uint32_t s = 0;
            derive(client2_uuid, {1}, &s);
        },
        "get_uuid_size failed -5");
}

// Catches a versioned request that sends other bytes to the anchor core, or a unique key
// that is not the PRF over the anchor core's answer.
TEST_F(HwkeyTest, VersionedRequestsToTheAnchorCore) {
    handle_t c = connect(tasklift_client_uuid);
    Bytes ctx = {'c', 't', 'x'};
    Versioned shared;
    shared.versions[0] = 3;
    shared.options = HWKEY_SHARED_KEY;
    shared.key_len = 20;
    Bytes reply;
    request(c, versioned_msg(shared, ctx), &reply);
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(word_at(reply, 8), 0u);
    Bytes buf(18, 0);
    memcpy(buf.data(), "DERIVE VER SHARED", 18);
    buf = concat(concat(concat(buf, uuid_bytes(tasklift_client_uuid)), Bytes(28, 0)), ctx);
    Bytes want_req = concat(concat(u32s({4, 20, 65}), Bytes{3, 1, 0, 0}), buf);
    ASSERT_EQ(anchor_requests_.size(), 1u);
    EXPECT_EQ(anchor_requests_[0], want_req);
    EXPECT_EQ(Bytes(reply.begin() + 60, reply.end()),
              sim::anchor::AnchorCore::derive(anchor_->device_secret(), 3, buf, 20));

    Versioned unique = shared;
    unique.options = 0;
    unique.source = HWKEY_ROLLBACK_COMMITTED;
    request(c, versioned_msg(unique, ctx), &reply);
    EXPECT_EQ(word_at(reply, 8), 0u);
    memcpy(buf.data(), "DERIVE VER UNIQUE", 18);
    ASSERT_EQ(anchor_requests_.size(), 2u);
    EXPECT_EQ(anchor_requests_[1], concat(concat(u32s({4, 32, 65}), Bytes{3, 2, 0, 0}), buf));
    Bytes answer = sim::anchor::AnchorCore::derive(anchor_->device_secret(), 3, buf, 32);
    EXPECT_EQ(Bytes(reply.begin() + 60, reply.end()), expected_prf(answer, 20));
}

// Catches -1 not replaced by the current version, and a failed version read that is not
// status 1.
TEST_F(HwkeyTest, CurrentVersionIsReadAndEchoed) {
    handle_t c = connect(client5_uuid);
    Versioned v;
    v.versions[0] = -1;
    v.options = HWKEY_SHARED_KEY;
    Bytes reply;
    request(c, versioned_msg(v, {1}), &reply);
    EXPECT_EQ(word_at(reply, 8), 0u);
    EXPECT_EQ(word_at(reply, 20), 7u);  // the anchor core's running version
    v.source = 2;                       // an unknown source
    testing::internal::CaptureStderr();
    request(c, versioned_msg(v, {1}), &reply);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(word_at(reply, 8), (uint32_t)HWKEY_STATUS_FAILED);
    EXPECT_EQ((int32_t)word_at(reply, 20), -1);
    EXPECT_NE(log.find("Unknown rollback version source: 2"), std::string::npos) << log;
}

// Catches an anchor-core answer taken as a key although it reports a failure (a positive
// status too) or has the wrong length, and key bytes left in the reply after a failure.
TEST_F(HwkeyTest, AnchorCoreFailuresAreStatusOne) {
    const char *faults[] = {
        R"({"op": 4, "mode": "status", "status": 3})",
        R"({"op": 4, "mode": "status", "status": -17})",
        R"({"op": 4, "mode": "short"})",
        R"({"op": 4, "mode": "long"})",
        R"({"op": 4, "mode": "tiny"})",
        R"({"op": 4, "mode": "close"})",
    };
    for (const char *f : faults) {
        for (uint32_t options : {HWKEY_SHARED_KEY, 0u}) {
            serve_anchor(nlohmann::json::parse(std::string(R"({"faults": [)") + f + "]}"));
            handle_t c = connect(client5_uuid);
            Versioned v;
            v.versions[0] = 2;
            v.options = options;
            Bytes reply;
            testing::internal::CaptureStderr();
            request(c, versioned_msg(v, {1, 2}), &reply);
            (void)testing::internal::GetCapturedStderr();
            ASSERT_EQ(reply.size(), 60u) << f;
            EXPECT_EQ(word_at(reply, 8), (uint32_t)HWKEY_STATUS_FAILED) << f;
            EXPECT_EQ(word_at(reply, 56), 0u) << f;
        }
    }
}

// Catches the versioned length limit applied after the context is copied, or off by one.
TEST_F(HwkeyTest, VersionedContextLimit) {
    handle_t c = connect(client5_uuid);
    Versioned v;
    v.versions[0] = 1;
    v.options = HWKEY_SHARED_KEY;
    v.key_len = 1;
    Bytes reply;
    request(c, versioned_msg(v, Bytes(1985, 3)), &reply);
    EXPECT_EQ(word_at(reply, 8), 0u);
    ASSERT_EQ(anchor_requests_.size(), 1u);
    EXPECT_EQ(anchor_requests_[0].size(), 16u + 2047u);
    // 1988 bytes fill a 2048-byte message: copied before the check, the context would run
    // past the 2048-byte buffer (ASan).
    for (size_t len : {1986u, 1988u}) {
        request(c, versioned_msg(v, Bytes(len, 3)), &reply);
        EXPECT_EQ(word_at(reply, 8), (uint32_t)HWKEY_STATUS_BAD_LENGTH) << len;
    }
    EXPECT_EQ(anchor_requests_.size(), 1u);
}

// Catches the one-time diagnostic running at another time than client 6's second
// unversioned derivation, or asking the anchor core other things. The service counts
// client 6's derivations for the life of the process, so the test runs in a process of
// its own (the binary started again for this test alone), whatever ran before it here.
TEST_F(HwkeyTest, Client6DiagnosticRunsOnceOnTheSecondDerivation) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::TestPartResultArray results;
            {
                testing::ScopedFakeTestPartResultReporter reporter(
                    testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                check_client6_diagnostic();
            }
            _exit(print_failures(results) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

void HwkeyTest::check_client6_diagnostic() {
    uint32_t status = 0;
    size_t seen[3];
    std::string logs[3];
    for (int i = 0; i < 3; i++) {
        testing::internal::CaptureStderr();
        derive(client6_uuid, {1, 2}, &status);
        logs[i] = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0u);
        seen[i] = anchor_requests_.size();
    }
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(seen[1], 6u);  // per version: the version query, a shared and a unique derivation
    EXPECT_EQ(seen[2], 6u);
    EXPECT_NE(logs[1].find("rollback key info: committed 5, running 7"), std::string::npos)
        << logs[1];
    EXPECT_EQ(logs[2].find("rollback key info"), std::string::npos);
    Bytes dump(18, 0);
    memcpy(dump.data(), "DERIVE VER SHARED", 18);
    dump =
        concat(concat(dump, Bytes(16 + 28, 0)), Bytes{'d', 'u', 'm', 'p', '_', 'i', 'n', 'f', 'o',
                                                      '_', 'c', 'o', 'n', 't', 'e', 'x', 't', 0});
    EXPECT_EQ(anchor_requests_[1], concat(concat(u32s({4, 4, 80}), Bytes{5, 2, 0, 0}), dump));
}

// Catches nodes of a closed channel left on the list, or nodes of another channel dropped.
TEST_F(HwkeyTest, CloseDropsOnlyTheChannelsNodes) {
    static const key_slot slot_a = {"a", &client2_uuid, nullptr, nullptr};
    static const key_slot slot_b = {"b", &client2_uuid, nullptr, nullptr};
    static const key_slot slot_c = {"c", &client2_uuid, nullptr, nullptr};
    handle_t c1 = connect(client2_uuid);
    handle_t c2 = connect(client2_uuid);
    auto *s1 = static_cast<hwkey_channel_state *>(channels_[c1]);
    auto *s2 = static_cast<hwkey_channel_state *>(channels_[c2]);
    ASSERT_NE(hwkey_new_node(&slot_a, s1), nullptr);
    ASSERT_NE(hwkey_new_node(&slot_b, s2), nullptr);
    ASSERT_NE(hwkey_new_node(&slot_c, s1), nullptr);
    EXPECT_EQ(hwkey_find_node(&slot_b)->owner, s2);
    hwkey_close_channel(s1);
    channels_.erase(c1);
    opaque_handle_node *first = hwkey_node_first();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->slot, &slot_b);
    EXPECT_EQ(hwkey_node_next(first), nullptr);
    EXPECT_EQ(hwkey_find_node(&slot_a), nullptr);
    hwkey_close_channel(s2);
    channels_.erase(c2);
    EXPECT_EQ(hwkey_node_first(), nullptr);
}

}  // namespace
