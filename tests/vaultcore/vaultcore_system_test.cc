// vaultcore on a booted simulated device: the key service's checks and statuses, the
// derivations end to end through the engine model's PRF, the kernel CDT peer and the
// anchor-core peer, and velkactl's hwkey commands.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwkey_msg.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "sim/peers/anchor/anchor_core.h"
#include "tests/common/board_identities.h"
#include "tests/common/vaultcore_board.h"
#include "tests/common/velkactl_in_process.h"
#include "tests/vaultcore/expected_prf.h"

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

namespace {

using velka_test::concat;
using velka_test::expected_prf;
using velka_test::u32s;
using velka_test::uuid_bytes;
using velka_test::uuid_hex;
using velka_test::word_at;

constexpr char kHwkey[] = HWKEY_PORT;

// The board: vaultcore with its engine regions (the PRF messages recorded), the kernel CDT
// peer, the anchor-core peer and the hwkey clients.
json board(json cdt_settings = json{{"flags", {{"0", 0}}}},
           const json &anchor_settings = json::object()) {
    cdt_settings["clients"] = {"vaultcore"};
    simclient::BoardBuilder b("vaultcore-test");
    b.identity("kernel-cdt", velka_test::kCdtPeerUuid);
    b.client("sealforge", uuid_hex(sealforge_client_uuid))
        .client("client2", uuid_hex(client2_uuid))
        .client("client6", uuid_hex(client6_uuid))
        .client("client12", uuid_hex(client12_uuid))
        .client("client13", uuid_hex(client13_uuid))
        .client("client14", uuid_hex(client14_uuid))
        .client("normal-world", velka_test::kNormalWorldUuid, "normal");
    b.program("cdt", "cdt_peer", "kernel-cdt", cdt_settings);
    velka_test::add_vaultcore(b, {{"record_prf", true}}, anchor_settings);
    return b.build();
}

Bytes key_id(const std::string &id) {
    return Bytes(id.begin(), id.end());
}

class VaultcoreDevice : public ::testing::Test {
protected:
    void boot(json b = board()) {
        dev_ = std::make_unique<simclient::TestDevice>(std::move(b));
        ASSERT_TRUE(wait_port(kHwkey));
    }
    bool wait_port(const std::string &name) {
        for (int i = 0; i < 1000; i++) {
            json st = dev_->status();
            for (const auto &p : st.value("ports", json::array())) {
                if (p.value("name", "") == name) {
                    return true;
                }
            }
            usleep(10000);
        }
        return false;
    }
    // One request on a fresh channel as identity; the reply, or empty when the channel
    // closed without one.
    Bytes ask(const std::string &identity, const Bytes &msg, int *rc = nullptr) {
        auto c = dev_->join(identity);
        handle_t ch = c->connect(kHwkey);
        EXPECT_GE(ch, 0);
        simclient::send(ch, msg);
        simclient::Message m;
        int r = simclient::receive(ch, &m, 10000);
        if (rc) {
            *rc = r;
        }
        close_handle(ch);
        return r == 0 ? m.data : Bytes{};
    }
    Bytes derive(const std::string &identity, const Bytes &ctx) {
        Bytes r = ask(identity, concat(u32s({2, 5, 0, 0, 0}), ctx));
        EXPECT_EQ(r.size(), 20 + ctx.size());
        EXPECT_EQ(word_at(r, 8), 0u);
        return Bytes(r.begin() + 20, r.end());
    }
    std::vector<std::string> anchor_requests() {
        return velka_test::anchor_request_lines(dev_->run_dir());
    }
    std::unique_ptr<simclient::TestDevice> dev_;
};

// Catches keys that are not the engine PRF over identity and context, not repeatable, or
// not bound to the client.
TEST_F(VaultcoreDevice, DeriveEndToEnd) {
    boot();
    Bytes ctx(32, 0x33);
    Bytes k2 = derive("client2", ctx);
    EXPECT_EQ(k2, expected_prf(concat(uuid_bytes(client2_uuid, 16), ctx), 32));
    // The engine saw exactly two PRF messages: counter, identity and context, separator,
    // label, bit length.
    std::ifstream in(dev_->run_dir() + "/sss-prf-messages.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    Bytes data = concat(uuid_bytes(client2_uuid, 16), ctx);
    Bytes msg = concat(concat(Bytes{1}, data), Bytes{0});
    msg = concat(concat(msg, Bytes(deploy_prf_label, deploy_prf_label + 16)), u32s({256}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], simclient::hex(msg));
    msg[0] = 2;
    EXPECT_EQ(lines[1], simclient::hex(msg));
    EXPECT_EQ(derive("client2", ctx), k2);
    EXPECT_NE(derive("client12", ctx), k2);
}

// Catches a wrong status, reply length or channel handling for the key service's checks.
TEST_F(VaultcoreDevice, ChecksThroughTheDevice) {
    boot();
    auto versioned = [](std::vector<uint32_t> words, const Bytes &ctx) {
        Bytes m;
        for (uint32_t w : words) {
            m = concat(m, u32s({w}));
        }
        return concat(m, ctx);
    };
    struct Case {
        const char *name;
        std::string who;
        Bytes msg;
        size_t reply_len;  // 0: the channel closes without a reply
        uint32_t status;
    } cases[] = {
        {"11 bytes", "client2", Bytes(11, 0), 0, 0},
        {"command 2 of 16 bytes", "client2", u32s({2, 1, 0, 0}), 0, 0},
        {"empty key id", "sealforge", u32s({0, 1, 0, 0, 0}), 20, 5},
        {"another client's slot", "client2",
         concat(u32s({0, 1, 0, 0, 0}), key_id("com.corvale.velka.tasklift.encrypt.key.0")), 20, 5},
        {"2028-byte context", "client2", concat(u32s({2, 1, 0, 0, 0}), Bytes(2028, 1)), 2048, 3},
        {"kdf 7, empty context", "client2", u32s({2, 1, 0, 7, 0}), 20, 2},
        {"kdf 7", "client2", concat(u32s({2, 1, 0, 7, 0}), Bytes(5, 1)), 25, 4},
        {"versions[3] = 9", "client2",
         versioned({4, 1, 0, 0, 1, 1, 0, 0, 9, 0, 0, 0, 0, 1, 16}, Bytes{1}), 60, 2},
        {"version 0, key_len 0, kdf 9", "client2",
         versioned({4, 1, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}), 60, 0},
        {"version 256", "client2",
         versioned({4, 1, 0, 0, 1, 256, 0, 0, 0, 0, 0, 0, 0, 1, 16}, Bytes{1}), 60, 2},
        {"unknown command", "client2", u32s({8, 1, 0}), 12, 4},
    };
    for (const auto &c : cases) {
        int rc = 0;
        Bytes r = ask(c.who, c.msg, &rc);
        if (c.reply_len == 0) {
            EXPECT_TRUE(r.empty()) << c.name;
            EXPECT_EQ(rc, ERR_CHANNEL_CLOSED) << c.name;
            continue;
        }
        ASSERT_EQ(r.size(), c.reply_len) << c.name;
        EXPECT_EQ(word_at(r, 0), word_at(c.msg, 0) | 1) << c.name;
        EXPECT_EQ(word_at(r, 8), c.status) << c.name;
        size_t header = word_at(c.msg, 0) == 4 ? 60 : 20;
        if (r.size() > header) {
            EXPECT_EQ(Bytes(r.begin() + (long)header, r.end()), Bytes(r.size() - header, 0))
                << c.name;
        }
    }
    // client14 is not on the key service's list: the channel closes before any callback.
    int rc = 0;
    EXPECT_TRUE(ask("client14", concat(u32s({2, 1, 0, 0, 0}), Bytes{1}), &rc).empty());
    EXPECT_NE(rc, 0);
    auto nw = dev_->join("normal-world");
    EXPECT_LT(nw->connect(kHwkey, 0), 0);
    EXPECT_TRUE(anchor_requests().empty());
}

// Catches the identity-size switch ignored: with CDT flag 0 = 1 two identities that agree
// in their first 8 bytes get one key.
TEST_F(VaultcoreDevice, EightByteIdentityByCdtFlag0) {
    boot(board(json{{"flags", {{"0", 1}}}}));
    Bytes ctx = {9, 9, 9};
    Bytes k12 = derive("client12", ctx);
    EXPECT_EQ(k12, derive("client13", ctx));
    EXPECT_EQ(k12, expected_prf(concat(uuid_bytes(client12_uuid, 8), ctx), 3));
}

// Catches a derivation that goes on, or a program that keeps running, after the CDT
// query failed.
TEST_F(VaultcoreDevice, CdtFailureEndsVaultcoreWith127) {
    boot(board(json{{"flags", {{"0", 0}}}, {"faults", {{"0", {{"mode", "fail"}}}}}}));
    int rc = 0;
    EXPECT_TRUE(ask("client2", concat(u32s({2, 1, 0, 0, 0}), Bytes{1}), &rc).empty());
    EXPECT_EQ(dev_->wait_exit("vaultcore"), 127);
    EXPECT_NE(dev_->log("vaultcore").find("get_uuid_size failed"), std::string::npos);
}

// Catches other request bytes sent to the anchor core for a versioned derivation, a key
// that is not its answer, and -1 not replaced by the current version.
TEST_F(VaultcoreDevice, VersionedDerivationThroughTheAnchorCore) {
    boot(board(json{{"flags", {{"0", 0}}}}, json{{"running_version", 9}}));
    Bytes ctx = {'a', 'p', 'p'};
    Bytes msg = u32s({4, 3, 0, 0, 1, (uint32_t)-1, 0, 0, 0, 0, 0, 0, 0, 1, 24});
    Bytes r = ask("client2", concat(msg, ctx));
    ASSERT_EQ(r.size(), 84u);
    EXPECT_EQ(word_at(r, 8), 0u);
    EXPECT_EQ(word_at(r, 20), 9u);
    Bytes buf(18, 0);
    memcpy(buf.data(), "DERIVE VER SHARED", 18);
    buf = concat(concat(concat(buf, uuid_bytes(client2_uuid, 16)), Bytes(28, 0)), ctx);
    Bytes req = concat(concat(u32s({4, 24, 65}), Bytes{9, 1, 0, 0}), buf);
    auto lines = anchor_requests();
    ASSERT_EQ(lines.size(), 2u);  // the version query, then the derivation
    EXPECT_EQ(lines[0], "05000000");
    EXPECT_EQ(lines[1], simclient::hex(req));
    std::vector<uint8_t> secret = simclient::from_hex(sim::anchor::kDefaultDeviceSecret);
    EXPECT_EQ(Bytes(r.begin() + 60, r.end()), sim::anchor::AnchorCore::derive(secret, 9, buf, 24));
}

// Catches an anchor-core answer with a positive status taken as the key.
TEST_F(VaultcoreDevice, PositiveAnchorStatusIsAFailure) {
    boot(board(json{{"flags", {{"0", 0}}}},
               json{{"faults", {{{"op", 4}, {"mode", "status"}, {"status", 2}}}}}));
    Bytes msg = u32s({4, 3, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 16});
    Bytes r = ask("client2", concat(msg, Bytes{1}));
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(word_at(r, 8), 1u);
    EXPECT_EQ(word_at(r, 56), 0u);
}

// The peak resident memory of a running program, in KiB (VmHWM), or -1.
long peak_rss_kib(const json &status, const std::string &program) {
    for (const auto &p : status.value("programs", json::array())) {
        if (p.value("name", "") != program) {
            continue;
        }
        std::ifstream in("/proc/" + std::to_string(p.value("pid", 0)) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
    }
    return -1;
}

// Catches a service that grows with every derivation (an engine model that keeps each PRF
// input, a buffer per request): vaultcore's peak memory stays flat over 10,000 of them.
TEST_F(VaultcoreDevice, PeakMemoryStaysFlatOverManyDerivations) {
    json b = board();
    b["programs"][2]["regions"]["24"].erase("settings");  // no PRF record file
    // Under AddressSanitizer freed memory waits in a quarantine that raises the peak by
    // itself: the device's programs run without one (the setting means nothing elsewhere).
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1);
    boot(std::move(b));
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    auto c = dev_->join("client2");
    handle_t ch = c->connect(kHwkey);
    ASSERT_GE(ch, 0);
    Bytes msg = concat(u32s({2, 5, 0, 0, 0}), Bytes(32, 0x42));
    auto derive_n = [&](int n) {
        for (int i = 0; i < n; i++) {
            msg[4] = static_cast<uint8_t>(i);  // the request id
            ASSERT_EQ(simclient::send(ch, msg), static_cast<int>(msg.size()));
            simclient::Message m;
            ASSERT_EQ(simclient::receive(ch, &m, 10000), 0);
            ASSERT_EQ(m.data.size(), 52u);
            ASSERT_EQ(word_at(m.data, 8), 0u);
        }
    };
    derive_n(500);  // the allocator's pools settle
    long before = peak_rss_kib(dev_->status(), "vaultcore");
    ASSERT_GT(before, 0);
    derive_n(10000);
    long after = peak_rss_kib(dev_->status(), "vaultcore");
    EXPECT_LT(after - before, 1024) << "KiB of peak memory over 10,000 derivations";
    close_handle(ch);
}

// Catches velkactl hwkey commands that send the wrong request or decode the reply wrongly.
TEST_F(VaultcoreDevice, VelkactlHwkey) {
    boot();
    // velkactl does not wait for a port: wait here until vaultcore has registered it.
    close_handle(dev_->join("client2")->connect(kHwkey));
    auto run = [&](std::vector<std::string> args, std::string *out) {
        return velka_test::velkactl_in_process(dev_->run_dir(), std::move(args), out);
    };
    std::string out;
    EXPECT_EQ(run({"hwkey", "derive", "--as", "client2", "3333"}, &out), 0) << out;
    Bytes want = expected_prf(concat(uuid_bytes(client2_uuid, 16), Bytes{0x33, 0x33}), 2);
    EXPECT_NE(out.find("status: OK (0)"), std::string::npos) << out;
    EXPECT_NE(out.find("key: " + simclient::hex(want)), std::string::npos) << out;
    EXPECT_EQ(run({"hwkey", "derive-versioned", "--as", "client2", "--shared", "--key-len", "8",
                   "--version", "2", "00"},
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("rollback_version: 2"), std::string::npos) << out;
    EXPECT_EQ(run({"hwkey", "get", "--as", "sealforge", "no.such.key"}, &out), 1) << out;
    EXPECT_EQ(out, "status: NOT_FOUND (5)\n") << "no empty key line";
    EXPECT_EQ(run({"hwkey", "derive", "--as", "client2", "zz"}, &out), 2) << out;

    // A derived key of a handle's shape (31 non-zero bytes and a NUL) is still a key: only a
    // slot issues handles. The reference PRF finds a context whose key has that shape.
    Bytes context(32, 0);
    Bytes shaped;
    for (uint32_t i = 0; shaped.empty() && i < 100000; i++) {
        memcpy(context.data(), &i, sizeof(i));
        Bytes k = expected_prf(concat(uuid_bytes(client2_uuid, 16), context), 32);
        if (k.back() == 0 && std::count(k.begin(), k.end() - 1, 0) == 0) {
            shaped = k;
        }
    }
    ASSERT_FALSE(shaped.empty());
    EXPECT_EQ(run({"hwkey", "derive", "--as", "client2", simclient::hex(context)}, &out), 0) << out;
    EXPECT_NE(out.find("\nkey: " + simclient::hex(shaped) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("handle:"), std::string::npos) << out;
}

// Catches a start-up that goes on without the engine, or ends with another status.
TEST_F(VaultcoreDevice, EngineBringUpFailureEndsStartUp) {
    json b = board();
    b["faults"]["regions"] = {{"vaultcore:23", "map_fail"}};
    dev_ = std::make_unique<simclient::TestDevice>(std::move(b));
    EXPECT_EQ(dev_->wait_exit("vaultcore"), ERR_BAD_HANDLE & 0xff);
    EXPECT_NE(dev_->log("vaultcore").find("vaultcore_srv: "), std::string::npos);
    EXPECT_NE(dev_->log("vaultcore").find("main: failed (-42) to init Crypto block"),
              std::string::npos)
        << dev_->log("vaultcore");
}

// Catches a failed key-service registration that ends the program, and a failed AES,
// cryptogram or keybox registration that does not (or that goes on to the next service).
TEST_F(VaultcoreDevice, RegistrationFailures) {
    const struct {
        const char *port;  // the port the test takes before vaultcore registers it
        const char *log;
        bool ends;
        const char *line;    // the failure's line, for a failure that ends vaultcore
        const char *absent;  // a later step's text that must not appear
    } cases[] = {
        {kHwkey, "hwkey_srv: ", false, nullptr, nullptr},
        {"com.corvale.velka.hwaes", "vaultcore_srv: ", true,
         "Failed (-14) to initialize HWAES service", "HWKEY"},
        {"com.corvale.velka.hwiecs", "vaultcore_srv: ", true,
         "Failed (-14) to initialize IECS service", "Keybox"},
        {"com.corvale.velka.hwkeybox", "vaultcore_srv: ", true,
         "Failed (-14) to initialize Keybox service", "IECS"},
    };
    for (const auto &c : cases) {
        json b = board();
        // No SMC port at first: vaultcore waits for it in the engine bring-up, while the test
        // takes the port name; then the test opens the SMC port.
        b.erase("faults");
        dev_ = std::make_unique<simclient::TestDevice>(std::move(b));
        auto squatter = dev_->join("client2");
        ASSERT_GE(squatter->create_port(c.port, 1, 64, PORT_FROM_SECURE_APPS), 0) << c.port;
        ASSERT_GE(
            squatter->create_port("com.corvale.velka.kernel.smc", 1, 64, PORT_FROM_SECURE_APPS), 0);
        if (c.ends) {
            EXPECT_EQ(dev_->wait_exit("vaultcore"), ERR_ALREADY_EXISTS & 0xff) << c.port;
            std::string log = dev_->log("vaultcore");
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
            continue;
        }
        ASSERT_TRUE(dev_->wait_log("vaultcore", "failed (-14) to start HWKEY service")) << c.port;
        std::string log = dev_->log("vaultcore");
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(dev_->wait_exit("vaultcore", 300), -1) << "vaultcore ended";
    }
}

// Catches the default board and the deployment configuration drifting apart: a client
// of the board must be the identity vaultcore's access lists name.
TEST(DefaultBoard, ClientIdentitiesMatchTheDeployment) {
    std::ifstream in(simclient::source_dir() + "/sim/boards/default.json");
    json b = json::parse(in);
    const std::pair<const char *, const app_uuid *> labels[] = {
        {"sealforge", &sealforge_client_uuid}, {"client-2", &client2_uuid},
        {"tasklift", &tasklift_client_uuid},   {"pelmor-rescue", &pelmor_rescue_client_uuid},
        {"client-5", &client5_uuid},           {"client-6", &client6_uuid},
        {"client-7", &client7_uuid},           {"mienward", &mienward_client_uuid},
        {"client-9", &client9_uuid},           {"client-10", &client10_uuid},
        {"client-11", &client11_uuid},         {"client-12", &client12_uuid},
        {"client-13", &client13_uuid},         {"client-14", &client14_uuid},
        {"client-15", &client15_uuid},         {"client-16", &client16_uuid},
        {"client-17", &client17_uuid},
    };
    for (const auto &[label, uuid] : labels) {
        ASSERT_TRUE(b["identities"].contains(label)) << label;
        EXPECT_EQ(b["identities"][label]["uuid"], uuid_hex(*uuid)) << label;
        bool listed = false;
        for (const auto &c : b["clients"]) {
            listed = listed || c == label;
        }
        EXPECT_TRUE(listed) << label << " is not a client of the board";
    }
}

}  // namespace
