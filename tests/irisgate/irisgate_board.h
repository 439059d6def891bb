// A board for irisgate's system tests: irisgate with its twelve camera blocks (every access
// logged to RUN/camera.log), the SMC peer recording its calls to RUN/smc.jsonl, a
// normal-world client "nw" and a secure client "ta".
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/client/board_builder.h"
#include "tests/common/board_identities.h"

namespace irisgate_test {

struct BoardBlock {
    const char *name;
    const char *region;
    uint32_t size;
};

inline const BoardBlock kBoardBlocks[] = {
    {"CSI", "0x14", 65536},  {"PDP", "0x15", 196608}, {"IPP", "0x16", 196608},
    {"DNS", "0x18", 65536},  {"ITSC", "0x19", 65536}, {"MCSC", "0x1a", 65536},
    {"SCSC", "0x1b", 65536}, {"VRA", "0x1c", 65536},  {"G3AA", "0x1d", 65536},
    {"GDC", "0x1e", 262144}, {"TNR", "0x1f", 65536},  {"TNR_ALIGN", "0x20", 65536},
};

// camera: extra settings per block name (e.g. {"DNS": {"stuck": {"0xb24": 0}}}).
inline nlohmann::json irisgate_board(const nlohmann::json &smc_settings = nlohmann::json::object(),
                                     const nlohmann::json &camera = nlohmann::json::object()) {
    nlohmann::json smc = smc_settings;
    smc["record_file"] = "smc.jsonl";
    smc["clients"] = {"irisgate", "ta"};  // ta holds a channel for good, as vaultcore does
    simclient::BoardBuilder b("irisgate-test");
    b.identity("irisgate", "1a150000000000000000000000000001")
        .identity("kernel-smc", "5c000000000000000000000000000001");
    velka_test::add_ta_and_nw(b);
    b.program("smc", "smc_peer", "kernel-smc", smc);
    simclient::BoardBuilder::Program &irisgate = b.program("irisgate", "irisgate", "irisgate");
    for (const BoardBlock &block : kBoardBlocks) {
        nlohmann::json settings = {{"block", block.name}, {"access_log", "camera.log"}};
        if (camera.contains(block.name)) {
            settings.merge_patch(camera[block.name]);
        }
        irisgate.region(block.region,
                        simclient::region_model(block.size, "camera_block", settings));
    }
    return b.build();
}

// The lines of a run-directory file from line `from` on.
inline std::vector<std::string> read_lines(const std::string &path, size_t from = 0) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    for (size_t n = 0; std::getline(in, line); n++) {
        if (n >= from) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace irisgate_test
