// velkactl chip state: the simulated security chip's record (RUN/chip-state.json, written by
// the chip peer after every request).
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "tools/velkactl/command.h"

namespace {

using velkactl::Invocation;

const char *yes_no(const nlohmann::json &j, const char *key) {
    return j.value(key, false) ? "yes" : "no";
}

int run_state(Invocation &inv) {
    if (!inv.args.empty()) {
        return velkactl::usage_error(inv, "chip state takes no arguments");
    }
    std::string path = inv.run_dir + "/chip-state.json";
    std::ifstream in(path);
    if (!in) {
        return velkactl::failure(inv, "no chip record at " + path +
                                          " (is the device up, with the chip peer on its board?)");
    }
    nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        return velkactl::failure(inv, "unreadable chip record at " + path);
    }
    inv.out << "production   " << yes_no(state, "production") << "\n"
            << "provisioned  " << yes_no(state, "provisioned") << "\n"
            << "kak sha256   "
            << (state.contains("kak_sha256") && state["kak_sha256"].is_string()
                    ? state["kak_sha256"].get<std::string>()
                    : "-")
            << "\n"
            << "calls (app/command)\n";
    nlohmann::json calls = state.value("calls", nlohmann::json::object());
    if (calls.empty()) {
        inv.out << "  none\n";
    }
    for (const auto &[key, count] : calls.items()) {
        inv.out << "  " << key << "  " << count.dump() << "\n";
    }
    return velkactl::kExitOk;
}

const velkactl::Subcommand kChipCommands[] = {
    {"state", "the chip's record: production, the provisioned key's SHA-256, calls",
     "usage: velkactl chip state\n"
     "Prints the simulated security chip's record: whether it is in production, whether a\n"
     "key-agreement key was provisioned in this run and the SHA-256 of that key, and how\n"
     "many requests each command (app/command) got.\n",
     run_state},
};

}  // namespace

VELKACTL_COMMAND_GROUP(chip, "chip", "the simulated security chip", kChipCommands);
