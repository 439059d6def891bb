// irisgate on a booted device: velka-sim runs irisgate with its camera block models and the
// SMC peer as separate processes; the test is a normal-world client and reads the models'
// access log and the SMC peer's call record from the run directory.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velka/ipc.h>

#include "sim/client/test_device.h"
#include "tests/common/bytes.h"
#include "tests/common/velkactl_run.h"
#include "tests/irisgate/irisgate_board.h"

namespace irisgate_test {
namespace {

using velka_test::u32s;

constexpr uint32_t kMagic = 0x3e0eac1c;
constexpr uint32_t kCmd = 0x5ec10000;

// One request on ch: its status, or INT32_MIN when no 4-byte reply came.
int32_t ask(handle_t ch, const std::vector<uint8_t> &msg) {
    if (simclient::send(ch, msg) < 0) {
        return INT32_MIN;
    }
    simclient::Message reply;
    if (simclient::receive(ch, &reply) != 0 || reply.data.size() != 4) {
        return INT32_MIN;
    }
    int32_t status = 0;
    std::memcpy(&status, reply.data.data(), 4);
    return status;
}

std::vector<nlohmann::json> smc_calls(const simclient::TestDevice &dev, size_t from = 0) {
    std::vector<nlohmann::json> out;
    for (const std::string &line : read_lines(dev.run_dir() + "/smc.jsonl", from)) {
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<std::string> camera(const simclient::TestDevice &dev, size_t from = 0) {
    return read_lines(dev.run_dir() + "/camera.log", from);
}

// The whole road across processes: a wrong register sequence, a lost LDFW call, a state
// kept in the wrong place or a reply that does not reach the client fails here.
TEST(IrisgateSystem, ProtectsThroughModelsAndTheSmcPeer) {
    simclient::TestDevice dev(irisgate_board());
    // A secure program holding its own SMC channel for good, as vaultcore does.
    auto ta = dev.join("ta");
    handle_t held = ta->connect("com.corvale.velka.kernel.smc");
    ASSERT_GE(held, 0);
    auto nw = dev.join("nw");
    handle_t ch = nw->connect("com.corvale.velka.irisgate");
    ASSERT_GE(ch, 0);

    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 8, 5, 1})), 0);  // DNS enable, seq 5
    EXPECT_EQ(camera(dev), (std::vector<std::string>{
                               "DNS W 0x00000b24 0x00000000",
                               "DNS R 0x00000b24 0x00000000",
                               "DNS R 0x00000b34 0x00000000",
                               "DNS W 0x00000b38 0x40000000",
                               "DNS R 0x00000b38 0x40000000",
                               "DNS W 0x00000b3c 0xffffffff",
                               "DNS R 0x00000b3c 0xffffffff",
                               "DNS W 0x00000b34 0x00000001",
                               "DNS R 0x00000b34 0x00000001",
                           }));
    std::vector<nlohmann::json> calls = smc_calls(dev);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fid"], 0x82002010u);
    EXPECT_EQ(calls[0]["args"], nlohmann::json::array({0, 20, 1}));
    EXPECT_EQ(calls[0]["protected"], true);

    // G3AA twice: LDFW sees enable, then disable and enable, each on its own channel.
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 4, 0, 1})), 0);
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 4, 0, 1})), 0);
    calls = smc_calls(dev, 1);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["args"], nlohmann::json::array({0, 16, 1}));
    EXPECT_EQ(calls[1]["args"], nlohmann::json::array({0, 16, 0}));
    EXPECT_EQ(calls[2]["args"], nlohmann::json::array({0, 16, 1}));
    EXPECT_NE(calls[1]["chan"], nullptr);

    // A checked failure keeps the channel; an unreadable one closes it.
    size_t camera_lines = camera(dev).size();
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 10})), -8);  // 12 bytes
    EXPECT_TRUE(dev.wait_log("irisgate", "bad request message size (12)"));
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 10, 3, 1, 0})), INT32_MIN);
    EXPECT_TRUE(dev.wait_log("irisgate", "vipc_recv1 failed (-32)"));
    EXPECT_EQ(camera(dev).size(), camera_lines);
    close_handle(ch);

    // The port admits the normal world only.
    EXPECT_LT(ta->connect("com.corvale.velka.irisgate", 0), 0);

    // The held channel is still served, and sees the state irisgate's calls left: id 20 is
    // protected, so disabling it is a change.
    ASSERT_EQ(simclient::send(held, u32s({0x82002010, 0, 0, 0, 20, 0, 0, 0})), 32);
    simclient::Message reply;
    ASSERT_EQ(simclient::receive(held, &reply), 0);
    EXPECT_EQ(reply.data.size(), 36u);
    calls = smc_calls(dev);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[4]["args"], nlohmann::json::array({0, 20, 0}));
    EXPECT_EQ(calls[4]["protected"], false);
    EXPECT_NE(calls[4]["chan"], calls[0]["chan"]);
}

// LDFW's refusal reaches the client unchanged and the slot's state stays, so the next
// enable of the slot is sent as a plain enable.
TEST(IrisgateSystem, LdfwRefusalReachesTheClient) {
    simclient::TestDevice dev(
        irisgate_board({{"fail", {{{"prot_id", 20}, {"times", 1}, {"ldfw_result", 5}}}}}));
    auto nw = dev.join("nw");
    handle_t ch = nw->connect("com.corvale.velka.irisgate");
    ASSERT_GE(ch, 0);
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 8, 2, 1})), 5);
    EXPECT_TRUE(dev.wait_log("irisgate", "fail to enable protection 5"));
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 8, 2, 1})), 0);
    std::vector<nlohmann::json> calls = smc_calls(dev);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["result"], 5);
    EXPECT_EQ(calls[1]["args"], nlohmann::json::array({0, 20, 1}));
    EXPECT_EQ(calls[1]["protected"], true);
}

// A camera block that can't be mapped ends start-up with -1 before the port exists.
TEST(IrisgateSystem, UnmappableBlockEndsStartUp) {
    nlohmann::json board = irisgate_board();
    board["faults"] = {{"regions", {{"irisgate:0x18", "map_fail"}}}};
    simclient::TestDevice dev(board);
    EXPECT_EQ(dev.wait_exit("irisgate"), 255);
    std::string log = dev.log("irisgate");
    EXPECT_NE(log.find("irisgate: "), std::string::npos);
    EXPECT_NE(log.find(": mb mmap failed\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": Failed (-1) to init"), std::string::npos) << log;
}

// The default board runs irisgate with its blocks and the SMC peer: what ./dev run boots.
// Catches also a default board without the camera access log and the SMC call record that
// the README points users to.
TEST(IrisgateSystem, DefaultBoardServesIrisgate) {
    auto dev =
        simclient::TestDevice::from_file(simclient::source_dir() + "/sim/boards/default.json");
    auto nw = dev.join("normal-world");
    handle_t ch = nw->connect("com.corvale.velka.irisgate");
    ASSERT_GE(ch, 0);
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 1, 4, 1})), 0);  // CSIS: every window, LDFW 14
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 2, 4, 2})), 0);  // PDP: registers only
    EXPECT_EQ(ask(ch, u32s({kMagic, kCmd, 1, 4, 2})), 0);
    std::vector<std::string> lines = camera(dev);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("CSI W ", 0), 0u) << lines[0];
    size_t ldfw_14 = 0;
    for (const nlohmann::json &call : smc_calls(dev)) {
        ldfw_14 += call.value("args", nlohmann::json()) == nlohmann::json::array({0, 14, 1});
    }
    EXPECT_EQ(ldfw_14, 1u);
}

// velkactl's irisgate commands: names and ids, decoded statuses, raw words, and the exit
// status that follows the reply.
TEST(IrisgateSystem, VelkactlCommands) {
    simclient::TestDevice dev(irisgate_board({{"fail", {{{"prot_id", 19}, {"smc_status", 7}}}}}));
    // velkactl does not wait for the port: make sure it is there.
    auto probe = dev.join("nw");
    handle_t ready = probe->connect("com.corvale.velka.irisgate");
    ASSERT_GE(ready, 0);
    close_handle(ready);
    struct Case {
        const char *args;
        int status;
        const char *out;
    };
    const std::vector<Case> cases = {
        {"irisgate protect dns 5 --as nw", 0, "status: OK (0)"},
        {"irisgate release 8 5 --as nw", 0, "status: OK (0)"},
        {"irisgate protect TNR_ALIGN 1 --as nw", 0, "status: OK (0)"},
        {"irisgate protect gdc 1 --as nw", 1, "status: 7 (LDFW or SMC service result)"},
        {"irisgate protect vra 8 --as nw", 1, "status: ERR_BAD_ARGS (-8)"},
        {"irisgate protect nosuch 1 --as nw", 2, "unknown block 'nosuch'"},
        {"irisgate raw --as nw 0x3e0eac1c 0x5ec10001 1 0 1", 1, "status: ERR_CMD_UNKNOWN (-30)"},
        // irisgate reads the malformed request, then closes the channel: no refusal.
        {"irisgate raw --as nw 1 2 3 4 5 6", 1, "irisgate closed the channel without a reply"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        velka_test::CliRun r = velka_test::velkactl(dev, c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace irisgate_test
