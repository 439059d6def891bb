// vaultcore's start-up on a booted device: its engine bring-up waits for the kernel's SMC
// port before it registers its own ports.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/vaultcore_board.h"

namespace {

using nlohmann::json;

// vaultcore and the anchor core, then the SMC peer: the port vaultcore waits for comes from
// the program that starts last.
json board_with_smc_last() {
    simclient::BoardBuilder b("vaultcore-startup");
    b.identity("kernel-smc", "6b65726e656c2d736d632d7365727669");
    velka_test::add_vaultcore(b);
    b.program("smc", "smc_peer", "kernel-smc", {{"clients", {"vaultcore"}}});
    json board = b.build();
    board["faults"]["ports"].erase("com.corvale.velka.kernel.smc");  // the peer serves it
    return board;
}

std::set<std::string> port_names(const json &status) {
    std::set<std::string> names;
    for (const json &p : status["ports"]) {
        names.insert(p["name"].get<std::string>());
    }
    return names;
}

// Catches a device declared up while vaultcore, whose wait for the SMC port was answered,
// is still registering its five ports. Devices boot side by side so that start-ups
// interleave as they do under load.
TEST(VaultcoreStartUp, EveryPortIsListedWhenTheDeviceIsUp) {
    const json board = board_with_smc_last();
    const std::set<std::string> expected = {
        "com.corvale.velka.kernel.smc", "com.corvale.velka.lpb.tesh", "com.corvale.velka.hwaes",
        "com.corvale.velka.hwkey",      "com.corvale.velka.hwiecs",   "com.corvale.velka.hwkeybox",
        "com.corvale.velka.hwrsa"};
    constexpr int kSideBySide = 4;
    constexpr int kRounds = 3;
    std::vector<std::thread> boots;
    for (int t = 0; t < kSideBySide; t++) {
        boots.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                simclient::TestDevice dev(board);
                json st = dev.status();
                EXPECT_EQ(st["up"], "settled");
                EXPECT_EQ(port_names(st), expected);
            }
        });
    }
    for (std::thread &t : boots) {
        t.join();
    }
}

}  // namespace
