// vaultcore on a board of a system test or benchmark: the engine's regions (the SSS engine
// model at 24, the key-manager context words at 25, zeroed spare fuse rows at 23) and its
// anchor-core peer. These boards run no SMC peer: its port is refused, which vaultcore
// only logs.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/client/board_builder.h"
#include "tests/common/board_identities.h"
#include "tests/common/bytes.h"

namespace velka_test {

// The two root-key context words of region 25 on these boards.
inline constexpr uint32_t kBoardCtxWord0 = 0x5a17c0de;
inline constexpr uint32_t kBoardCtxWord1 = 0x0b1ac4e7;

// Adds the anchor-core peer (with anchor_settings, serving vaultcore) and vaultcore, after
// the programs already added; the caller may replace or add regions through
// b.program("vaultcore").
inline simclient::BoardBuilder::Program &add_vaultcore(
    simclient::BoardBuilder &b, const nlohmann::json &sss_settings = nlohmann::json::object(),
    nlohmann::json anchor_settings = nlohmann::json::object()) {
    b.identity("vaultcore", kVaultcoreUuid).identity("anchor", kAnchorUuid);
    anchor_settings["clients"] = {"vaultcore"};
    b.program("anchor", "anchor_peer", "anchor", anchor_settings);
    b.port_fault("com.corvale.velka.kernel.smc", -16);
    return b.program("vaultcore", "vaultcore", "vaultcore")
        .region("24", simclient::region_model(65536, "sss", sss_settings))
        .region("25", simclient::region_bytes(4096, u32s({0, kBoardCtxWord0, kBoardCtxWord1})))
        .region("23", simclient::region_zero(4096));
}

// The lines of the anchor-core peer's request log in a device's run directory.
inline std::vector<std::string> anchor_request_lines(const std::string &run_dir) {
    std::ifstream in(run_dir + "/anchor-requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace velka_test
