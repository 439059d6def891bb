// The cryptogram and keybox services on a booted device: vaultcore with the simulated
// anchor core, which computes every public key and key exchange. Seals rebuilt from the
// anchor core's request log, its failures as the services report them, the ports' access
// lists, and velkactl's iecs and keybox commands.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/iecs/iecs_msg.h"
#include "app/vaultcore/keybox/keybox_msg.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/board_identities.h"
#include "tests/common/iecs_reference.h"
#include "tests/common/vaultcore_board.h"
#include "tests/common/velkactl_in_process.h"

using nlohmann::json;

namespace {

using namespace velka_test;

// vaultcore with its engine regions, the anchor core with these settings, and clients of
// both ports and of neither.
json board(const json &anchor_settings) {
    simclient::BoardBuilder b("iecs-test");
    b.client("client-14", uuid_hex(client14_uuid))
        .client("client-9", uuid_hex(client9_uuid))
        .client("sealforge", uuid_hex(sealforge_client_uuid))
        .client("client-15", uuid_hex(client15_uuid))
        .client("client-2", uuid_hex(client2_uuid));
    add_vaultcore(b, json::object(), anchor_settings);
    return b.build();
}

const Bytes kDevicePriv = hex(kDevicePrivateKey);

Bytes device_pub() {
    return p256_public(kDevicePriv);
}

Bytes iecs_msg(uint32_t cmd, const Bytes &data) {
    Bytes m = u32s({cmd, 0});
    m.resize(152, 0);  // both key types 0: the device key
    return concat(concat(m, u32s({(uint32_t)data.size(), 0})), data);
}

Bytes keybox_msg(const Bytes &keybox) {
    return concat(u32s({KEYBOX_CMD_DEVICE, 0, (uint32_t)keybox.size(), 0}), keybox);
}

class IecsDevice : public ::testing::Test {
protected:
    void boot(const json &anchor_settings) {
        dev_ = std::make_unique<simclient::TestDevice>(board(anchor_settings));
    }
    // One request on a fresh channel as identity; the reply, or empty when the channel
    // closed without one.
    Bytes ask(const std::string &identity, const char *port, const Bytes &msg) {
        auto c = dev_->join(identity);
        handle_t ch = c->connect(port);
        EXPECT_GE(ch, 0);
        simclient::send(ch, msg);
        simclient::Message m;
        int r = simclient::receive(ch, &m, 10000);
        close_handle(ch);
        return r == 0 ? m.data : Bytes{};
    }
    std::vector<std::string> anchor_requests() const {
        return velka_test::anchor_request_lines(dev_->run_dir());
    }
    std::unique_ptr<simclient::TestDevice> dev_;
};

// Catches a seal that is not the format's function of its ephemeral key (the one the
// anchor core saw in the first key exchange), and a request log that leaves it out.
TEST_F(IecsDevice, SealRebuiltFromTheRecordedEphemeralKey) {
    boot({{"record_private_keys", true}});
    Bytes plain = {'H', 'e', 'l', 'l', 'o'};
    Bytes reply = ask("client-14", IECS_PORT, iecs_msg(IECS_CMD_ENCRYPT_SIGN, plain));
    ASSERT_EQ(reply.size(), 16u + 177u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16), u32s({3, 0, 177, 0}));
    Bytes cryptogram(reply.begin() + 16, reply.end());

    // A supplied-key exchange: 16-byte header with key source 1, peer key, private key.
    std::string exchange_prefix =
        "020000002000000040000000"
        "01000000";
    std::optional<Bytes> ephemeral;
    for (const std::string &line : anchor_requests()) {
        if (line.rfind(exchange_prefix, 0) == 0 && line.size() == 2 * 112) {
            ephemeral = hex(line.substr(2 * 80));
            break;
        }
    }
    ASSERT_TRUE(ephemeral);
    EXPECT_EQ(cryptogram, ref_iecs_seal(kDevicePriv, device_pub(), *ephemeral, plain));
}

// Catches a supplied private key (the sender's, the ephemeral key) written to the request
// log when the settings do not ask for it.
TEST_F(IecsDevice, RequestLogHidesSuppliedPrivateKeys) {
    boot(json::object());
    Bytes sender = p256_generate();
    Bytes msg = iecs_msg(IECS_CMD_ENCRYPT_SIGN, Bytes(10, 1));
    std::copy(sender.begin(), sender.end(), msg.begin() + 88);
    memcpy(msg.data() + 80, "\x01", 1);  // key2 (the sender's private key) in the request
    Bytes reply = ask("client-14", IECS_PORT, msg);
    ASSERT_EQ(word_at(reply, 4), 0u);
    std::vector<std::string> lines = anchor_requests();
    size_t hidden = 0;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find(simclient::hex(sender)), std::string::npos) << line;
        hidden += line.find("<private key>") != std::string::npos;
    }
    // The sender's public key, the ephemeral and the sender's exchanges.
    EXPECT_EQ(hidden, 3u);
}

// Catches an anchor-core failure that a service reports as another status (or as success),
// a failed exchange followed by a second one, and a failure that breaks later requests.
TEST_F(IecsDevice, AnchorCoreFailures) {
    Bytes plain(1024, 0x5a);
    Bytes sealed = ref_iecs_seal(kDevicePriv, device_pub(), p256_generate(), plain);
    Bytes keybox =
        ref_keybox(hex(kSignerPrivateKey), device_pub(), Bytes(32, 3), Bytes(12, 4), plain);
    struct Case {
        const char *what;
        json fault;
        uint32_t seal_status;
        uint32_t open_status;
        size_t exchanges;  // key exchanges the seal asked for
    } cases[] = {
        {"negative status", {{"mode", "status"}, {"status", -5}}, 4, 4, 0},
        {"positive status", {{"mode", "status"}, {"status", 3}}, 4, 4, 0},
        {"exchange refused", {{"op", 2}, {"mode", "status"}, {"status", -8}}, 4, 4, 1},
        {"short payload", {{"mode", "short"}}, 3, 3, 0},
        {"short exchange", {{"op", 2}, {"mode", "short"}}, 3, 3, 1},
        {"long payload", {{"mode", "long"}}, 4, 4, 0},
        {"7-byte reply", {{"mode", "tiny"}}, 4, 4, 0},
        {"channel closed", {{"mode", "close"}}, 4, 4, 0},
        {"channel refused", {{"mode", "refuse"}}, 4, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        boot({{"faults", {c.fault}}});
        EXPECT_EQ(ask("client-14", IECS_PORT, iecs_msg(IECS_CMD_ENCRYPT_SIGN, plain)),
                  u32s({3, c.seal_status}));
        size_t exchanges = 0;
        for (const std::string &line : anchor_requests()) {
            exchanges += line.rfind("02000000", 0) == 0;
        }
        EXPECT_EQ(exchanges, c.exchanges);
        EXPECT_EQ(ask("client-14", IECS_PORT, iecs_msg(IECS_CMD_DECRYPT_VERIFY, sealed)),
                  u32s({1, c.open_status}));
        EXPECT_EQ(ask("sealforge", KEYBOX_PORT, keybox_msg(keybox)), u32s({1, 2}));
    }
    // Without faults the same requests succeed.
    boot(json::object());
    EXPECT_EQ(word_at(ask("client-14", IECS_PORT, iecs_msg(IECS_CMD_DECRYPT_VERIFY, sealed)), 4),
              0u);
    EXPECT_EQ(word_at(ask("sealforge", KEYBOX_PORT, keybox_msg(keybox)), 4), 0u);
}

// Catches an ephemeral key off the curve that reaches a key exchange (with the device key,
// an invalid-curve oracle): it is refused with status 1 and the anchor core sees no exchange.
TEST_F(IecsDevice, OffCurveEphemeralKeyGetsNoExchange) {
    boot(json::object());
    Bytes c = ref_iecs_seal(kDevicePriv, device_pub(), p256_generate(), Bytes(8, 1));
    c[100] ^= 0x08;
    ASSERT_FALSE(p256_on_curve(Bytes(c.begin() + 66, c.begin() + 130)));
    EXPECT_EQ(ask("client-14", IECS_PORT, iecs_msg(IECS_CMD_DECRYPT_VERIFY, c)), u32s({1, 1}));
    Bytes keybox =
        ref_keybox(hex(kSignerPrivateKey), device_pub(), Bytes(32, 3), Bytes(12, 4), Bytes(20, 5));
    keybox[100] ^= 0x08;
    EXPECT_EQ(ask("sealforge", KEYBOX_PORT, keybox_msg(keybox)), u32s({1, 2}));
    for (const std::string &line : anchor_requests()) {
        EXPECT_NE(line.rfind("02000000", 0), 0u) << line;
    }
    EXPECT_NE(dev_->log("vaultcore").find("iecs: "), std::string::npos);
}

// Catches a port that admits a client off its list, or one that refuses a listed client.
TEST_F(IecsDevice, AccessLists) {
    boot(json::object());
    Bytes seal = iecs_msg(IECS_CMD_ENCRYPT_SIGN, {1});
    EXPECT_EQ(word_at(ask("client-9", IECS_PORT, seal), 4), 0u);
    EXPECT_TRUE(ask("client-2", IECS_PORT, seal).empty());
    EXPECT_TRUE(ask("sealforge", IECS_PORT, seal).empty());
    Bytes bad_cmd = u32s({5, 0, 0, 0});
    EXPECT_EQ(ask("client-15", KEYBOX_PORT, bad_cmd), u32s({5, 1}));
    EXPECT_TRUE(ask("client-2", KEYBOX_PORT, bad_cmd).empty());
    EXPECT_TRUE(ask("client-14", KEYBOX_PORT, bad_cmd).empty());
}

// The value after "label: " on a line of velkactl's output.
std::string field_of(const std::string &out, const std::string &label) {
    size_t at = out.find(label + ": ");
    if (at == std::string::npos) {
        return "";
    }
    at += label.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
}

// Catches velkactl commands that build the requests wrongly or misread the replies: a
// seal and open of "Hello", a keybox built with the signer's key file and opened, an open
// by command 2000 without the signer's key that fails without saying why, and the refusal
// of a client off the lists.
TEST_F(IecsDevice, Velkactl) {
    boot(json::object());
    std::string out;
    const std::string run = dev_->run_dir();
    ASSERT_EQ(velkactl_in_process(run, {"iecs", "seal", "--as", "client-14", "48656c6c6f"}, &out),
              0)
        << out;
    std::string cryptogram = field_of(out, "cryptogram");
    EXPECT_EQ(cryptogram.size(), 2u * 177u);
    EXPECT_EQ(ref_iecs_open(kDevicePriv, hex(cryptogram)), hex("48656c6c6f"));
    ASSERT_EQ(velkactl_in_process(run, {"iecs", "open", "--as", "client-14", cryptogram}, &out), 0)
        << out;
    EXPECT_EQ(field_of(out, "plaintext"), "48656c6c6f");
    EXPECT_EQ(field_of(out, "status"), "OK (0)");
    EXPECT_NE(velkactl_in_process(run, {"iecs", "seal", "--as", "client-2", "00"}, &out), 0);

    std::string dir = dev_->run_dir();
    std::string body_file = dir + "/body.bin";
    std::string box_file = dir + "/box.bin";
    std::ofstream(body_file) << "a keybox body of 29 bytes";
    std::string pem =
        std::string(getenv("VELKA_SOURCE_DIR")) + "/sim/boards/vaultcore/keybox_signer.pem";
    ASSERT_EQ(velkactl_in_process(run,
                                  {"keybox", "build", "--as", "client-14", "--signer-key", pem,
                                   "--in-file", body_file, "--out-file", box_file},
                                  &out),
              0)
        << out;
    ASSERT_EQ(velkactl_in_process(
                  run, {"keybox", "open", "--as", "sealforge", "--in-file", box_file}, &out),
              0)
        << out;
    const std::string body = "a keybox body of 29 bytes";
    EXPECT_EQ(field_of(out, "body"), simclient::hex(Bytes(body.begin(), body.end())));
    EXPECT_EQ(
        velkactl_in_process(
            run, {"keybox", "open", "--as", "sealforge", "--with-keys", "--in-file", box_file},
            &out),
        1);
    EXPECT_EQ(field_of(out, "status"), "OPEN_FAILED (2)");
    EXPECT_NE(out.find("velkactl: without --signer-pub, --with-keys takes the device's own public "
                       "key for the signer's"),
              std::string::npos)
        << out;
    EXPECT_NE(velkactl_in_process(
                  run, {"keybox", "open", "--as", "client-2", "--in-file", box_file}, &out),
              0);
}

}  // namespace
