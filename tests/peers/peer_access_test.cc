// The simulated peers serve only the identities their "clients" setting names: on the
// default board a trusted client that the programs' own access lists keep away from a
// service cannot go around them to the peer behind it, while the programs' calls through
// the peers still work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/bytes.h"
#include "tests/common/default_board.h"
#include "tests/common/velkactl_run.h"

namespace {

using velka_test::Bytes;
using velka_test::concat;
using velka_test::u32s;

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The anchor-core request vaultcore builds for client-2's versioned shared derivation:
// version 7, 24 key bytes, context "app".
Bytes client2_versioned_derivation() {
    Bytes label(18, 0);
    std::string text = "DERIVE VER SHARED";
    std::copy(text.begin(), text.end(), label.begin());
    Bytes buf =
        concat(concat(label, velka_test::hex("d3318b1b3955498e94c699755abcffa6")), Bytes(28, 0));
    buf = concat(buf, Bytes{'a', 'p', 'p'});
    return concat(concat(u32s({4, 24, static_cast<uint32_t>(buf.size())}), Bytes{7, 1, 0, 0}), buf);
}

// A key-management call (app 2) of command 25, ProvisionPresharedSecret, with a 32-byte key
// of 0x5a, and a 2048-byte reply buffer.
const char kProvisionPayload[] =
    "0a205a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

Bytes provision_chip_key() {
    return concat(u32s({0, 2, 25, 2048}), velka_test::hex(kProvisionPayload));
}

struct Attack {
    const char *identity;
    const char *uuid;  // the identity's, as the peer logs it
    const char *port;
    const char *peer;  // the peer program
    Bytes request;
};

// Catches a peer that serves any trusted client: test-ta (no hwkey rights) asking the
// anchor core for client-2's shared key or replacing the key the chip holds behind
// vaultcore's back, client-17 switching off LDFW protection of the DNS block behind
// irisgate's back, and outsiders on the CDT and hwrng ports are all refused at connect,
// their requests never handled; the programs' own calls still work.
TEST(PeerAccess, DefaultBoardPeersServeOnlyThePrograms) {
    velka_test::DefaultBoard board;
    simclient::TestDevice dev(board.json());
    const Attack attacks[] = {
        {"test-ta", "7e570000000000000000000000000001", "com.corvale.velka.lpb.tesh", "anchor",
         client2_versioned_derivation()},
        {"test-ta", "7e570000000000000000000000000001", "com.corvale.lpb.qrv", "chip-proxy",
         provision_chip_key()},
        {"client-17", "26d23b564b264c37ad83404a63d0956c", "com.corvale.velka.kernel.smc",
         "kernel-smc", u32s({0x82002010, 0, 0, 0, 20, 0, 0, 0})},
        {"client-2", "d3318b1b3955498e94c699755abcffa6", "com.corvale.velka.kernel.cdt",
         "kernel-cdt", u32s({2, 0, 0})},
        {"tasklift", "4354efb6ff6e4749ab77bcd1ecea6d58", "com.corvale.velka.hwrng", "hwrng",
         u32s({32})},
    };
    for (const Attack &a : attacks) {
        SCOPED_TRACE(std::string(a.identity) + " on " + a.port);
        auto client = dev.join(a.identity);
        handle_t ch = client->connect(a.port);
        ASSERT_GE(ch, 0);
        simclient::send(ch, a.request);  // may already find the channel closed
        simclient::Message reply;
        EXPECT_EQ(simclient::receive(ch, &reply, 10000), ERR_CHANNEL_CLOSED);
        close_handle(ch);
        EXPECT_TRUE(dev.wait_log(
            a.peer, std::string("refused a caller that is not among its clients (") + a.uuid));
    }
    EXPECT_EQ(
        slurp(dev.run_dir() + "/anchor-requests.log").find(simclient::hex(attacks[0].request)),
        std::string::npos);
    EXPECT_EQ(slurp(dev.run_dir() + "/smc.jsonl").find("[0,20,0]"), std::string::npos);
    EXPECT_EQ(slurp(dev.run_dir() + "/chip-state.json").find("2/25"), std::string::npos);

    // vaultcore through the anchor core, the CDT and hwrng peers; irisgate through the SMC
    // peer; fusewarden took its CDT flag at start and serves.
    const std::pair<const char *, const char *> own[] = {
        {"hwkey derive-versioned --as client-2 --shared --key-len 24 617070", "status: OK (0)"},
        {"hwkey get --as tasklift com.corvale.velka.tasklift.encrypt.key.0", "status: OK (0)"},
        {"irisgate protect DNS 5 --as normal-world", "status: OK (0)"},
        {"flag 1 --as test-ta", "flag 1 = 1"},
    };
    for (const auto &[args, shown] : own) {
        SCOPED_TRACE(args);
        velka_test::CliRun r = velka_test::velkactl(dev, args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    }
    EXPECT_NE(slurp(dev.run_dir() + "/smc.jsonl").find("\"args\":[0,20,1]"), std::string::npos);
    dev.stop();
}

// Catches a chip-tools board whose chip refuses the tool identity, or whose call never
// reaches the chip's key-management app.
TEST(PeerAccess, ChipToolsBoardLetsTheToolIdentityCallTheChip) {
    simclient::TestDevice dev =
        simclient::TestDevice::from_file(simclient::source_dir() + "/sim/boards/chip-tools.json");
    velka_test::CliRun r = velka_test::velkactl(
        dev,
        std::string("chip call ProvisionPresharedSecret --as test-ta --hex ") + kProvisionPayload);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("status: OK (0)"), std::string::npos) << r.out;
    nlohmann::json state = nlohmann::json::parse(slurp(dev.run_dir() + "/chip-state.json"));
    EXPECT_EQ(state["calls"], (nlohmann::json{{"2/25", 1}}));
    EXPECT_EQ(state["provisioned"], true);
}

nlohmann::json hwrng_board(const nlohmann::json &settings) {
    simclient::BoardBuilder b("peer-access");
    b.identity("hwrng", "a7000000000000000000000000000001");
    b.client("ta", "7e570000000000000000000000000001");
    b.program("hwrng", "hwrng_peer", "hwrng", settings);
    return b.build();
}

// Catches a peer that serves everyone when its board forgets the list, that keeps quiet
// about it, or that takes a list naming no identity of the board.
TEST(PeerAccess, WithoutAClientListAPeerRefusesEveryone) {
    const nlohmann::json refusing[] = {nlohmann::json::object(),
                                       {{"clients", nlohmann::json::array()}}};
    for (const nlohmann::json &settings : refusing) {
        SCOPED_TRACE(settings.dump());
        simclient::TestDevice dev(hwrng_board(settings));
        EXPECT_TRUE(
            dev.wait_log("hwrng", "no \"clients\" in its settings: every caller is refused"));
        EXPECT_TRUE(dev.wait_log("hwrng", "serving com.corvale.velka.hwrng"));
        auto ta = dev.join("ta");
        handle_t ch = ta->connect("com.corvale.velka.hwrng");
        ASSERT_GE(ch, 0);
        simclient::Message reply;
        EXPECT_EQ(simclient::receive(ch, &reply, 10000), ERR_CHANNEL_CLOSED);
        close_handle(ch);
    }
    const nlohmann::json bad[] = {
        {{"clients", {"nobody"}}}, {{"clients", "ta"}}, {{"clients", {7}}}};
    for (const nlohmann::json &settings : bad) {
        SCOPED_TRACE(settings.dump());
        simclient::TestDevice dev(hwrng_board(settings));
        EXPECT_EQ(dev.wait_exit("hwrng"), 1);
        EXPECT_NE(dev.log("hwrng").find("bad settings: \"clients\""), std::string::npos)
            << dev.log("hwrng");
    }
    // A listed client is served.
    simclient::TestDevice dev(hwrng_board({{"clients", {"ta"}}, {"seed", 1}}));
    auto ta = dev.join("ta");
    handle_t ch = ta->connect("com.corvale.velka.hwrng");
    ASSERT_GE(ch, 0);
    ASSERT_GT(simclient::send(ch, u32s({16})), 0);
    simclient::Message reply;
    EXPECT_EQ(simclient::receive(ch, &reply, 10000), 0);
    close_handle(ch);
}

}  // namespace
