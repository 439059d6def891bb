// The keys a board accepts, place by place: the board's own fields, each device model's
// region settings and each program's settings (sim/boards/BOARDS.md lists them). The board
// loader checks a whole board against them before it starts anything, and each model and
// peer checks its own settings again with the same tables, so that a key in the wrong place
// or misspelt is refused with a sentence that names it, where it stands and what is
// accepted there, instead of being ignored.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct KeyPlace;

// What a key's value holds that has keys of its own.
enum class Nest {
    kNone,        // nothing checked further (a plain value, or names the board chooses)
    kObject,      // an object with the keys of `inner`
    kEachInList,  // a list of such objects
    kEachInMap,   // an object of names the board chooses, each value such an object
};

struct AcceptedKey {
    const char *key;
    Nest nest = Nest::kNone;
    const KeyPlace *inner = nullptr;
};

struct KeyPlace {
    const char *what;  // for the sentence: "the otp model's settings"
    std::vector<AcceptedKey> keys;
};

// A model's or program's settings place, under the name a board gives it.
struct NamedPlace {
    const char *name;
    const KeyPlace *place;
};

// Checks every key of value (when it is an object) against place, and nested places below
// it. where says where value stands, as a path in the board ("programs[7].settings"); empty
// for the board itself. False with the sentence in *error at the first unknown key.
bool check_keys(const nlohmann::json &value, const KeyPlace &place, const std::string &where,
                std::string *error);

// Every key of a board (an object), its programs' settings and its model regions' settings
// included: what the board loader and the tools that read boards refuse.
bool check_board_keys(const nlohmann::json &board, std::string *error);

// The device models (by model name) and programs (by binary file name) whose settings
// places are known.
const std::vector<NamedPlace> &model_places();
const std::vector<NamedPlace> &program_places();

// The settings of a region (standing at `region`, its settings at region + ".settings") of
// model `model`, or of a program whose binary is named `binary` (a path's last component
// counts; the settings stand at `where`). An unknown model, or settings for a program whose
// settings are unknown, is refused like an unknown key.
bool check_model_settings(const std::string &model, const nlohmann::json &settings,
                          const std::string &region, std::string *error);
bool check_program_settings(const std::string &binary, const nlohmann::json &settings,
                            const std::string &where, std::string *error);

}  // namespace sim
