// A board for irisgate's system tests: irisgate with its twelve camera blocks (every access
// logged to RUN/camera.log), the SMC peer recording its calls to RUN/smc.jsonl, a
// normal-world client "nw" and a secure client "ta".
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    nlohmann::json regions = nlohmann::json::object();
    for (const BoardBlock &b : kBoardBlocks) {
        nlohmann::json settings = {{"block", b.name}, {"access_log", "camera.log"}};
        if (camera.contains(b.name)) {
            settings.merge_patch(camera[b.name]);
        }
        regions[b.region] = {{"size", b.size}, {"model", "camera_block"}, {"settings", settings}};
    }
    nlohmann::json smc = smc_settings;
    smc["record_file"] = "smc.jsonl";
    smc["clients"] = {"irisgate", "ta"};  // ta holds a channel for good, as vaultcore does
    return {
        {"name", "irisgate-test"},
        {"identities",
         {{"irisgate", {{"uuid", "1a150000000000000000000000000001"}, {"kind", "secure"}}},
          {"kernel-smc", {{"uuid", "5c000000000000000000000000000001"}, {"kind", "secure"}}},
          {"ta", velka_test::identity(velka_test::kSecureClientUuid)},
          {"nw", velka_test::identity(velka_test::kNormalWorldUuid, "normal")}}},
        {"clients", {"ta", "nw"}},
        {"programs",
         {{{"name", "smc"}, {"binary", "smc_peer"}, {"identity", "kernel-smc"}, {"settings", smc}},
          {{"name", "irisgate"},
           {"binary", "irisgate"},
           {"identity", "irisgate"},
           {"regions", regions}}}}};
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
