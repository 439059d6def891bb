// A board file: the programs of one simulated device, their identities and regions, the
// identities outside clients may claim, and the faults to inject. See sim/boards/BOARDS.md.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <velka/types.h>

namespace sim {

struct Identity {
    std::string label;
    app_uuid uuid{};
    bool normal_world = false;
};

struct ProgramSpec {
    std::string name;
    std::string binary;  // resolved path
    std::string identity;
    nlohmann::json settings = nlohmann::json::object();
    nlohmann::json regions = nlohmann::json::object();  // as the board gives them
};

struct Board {
    std::string name;
    std::string base_dir;   // relative file paths start here
    std::string state_dir;  // from the board, may be empty
    std::map<std::string, Identity> identities;
    std::vector<ProgramSpec> programs;
    std::set<std::string> clients;
    std::map<std::string, int> connect_faults;  // port name -> status
    std::set<std::string> map_faults;           // "program:number"
    bool dma_merge = false;
};

// Parses and checks a board. On failure returns false with a message in *error.
bool parse_board(const nlohmann::json &j, const std::string &base_dir, const std::string &bin_dir,
                 Board *out, std::string *error);
bool load_board_file(const std::string &path, const std::string &bin_dir, Board *out,
                     std::string *error);

// Parses a region number: decimal or 0x hex.
bool parse_region_number(const std::string &text, uint32_t *out);

}  // namespace sim
