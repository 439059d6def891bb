// velka-otp-factory: the explicit factory step of a simulated device's OTP fuse array.
//
//   velka-otp-factory BOARD [--state-dir DIR] [--if-missing]
//
// Reads the board file, takes the factory image of its OTP controller (the region whose
// model is "otp": settings "factory", a list of entries or the name of a JSON file next to
// the board's base directory) and writes a fresh fuse array into the directory of the
// array, creating it when needed. It refuses when the directory already holds a fuse
// array: a device that left the factory is never replaced by a fresh one (--if-missing
// makes that, and a board without an OTP controller, a quiet success instead). The directory is the
// OTP region's settings "state_dir", else --state-dir, else $VELKA_STATE_DIR, else the board's
// "state_dir" (relative to its base directory), else $XDG_STATE_HOME/velka/<board name>, else
// ~/.local/state/velka/<board name>: the state directory velka-sim uses. A board with a key
// velka-sim would refuse (sim/common/board_keys.h) is refused the same way, before anything
// is written.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/common/board_keys.h"
#include "sim/devices/otp/factory.h"
#include "sim/devices/otp/fuse_store.h"
#include "sim/kernel/dirs.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kUsage = "usage: velka-otp-factory BOARD [--state-dir DIR] [--if-missing]\n";

constexpr const char *kHelp =
    "\n"
    "The factory step of a simulated device: writes a fresh OTP fuse array (otp-fuses.bin)\n"
    "from the factory image of BOARD's OTP controller, the region whose model is \"otp\"\n"
    "(its settings \"factory\": a list of entries, or a JSON file named relative to the\n"
    "board's base directory). A device starts only after this step.\n"
    "\n"
    "The array goes into the OTP region's settings \"state_dir\", else --state-dir DIR,\n"
    "else $VELKA_STATE_DIR, else the board's \"state_dir\", else the state directory that\n"
    "velka-sim uses for the board ($XDG_STATE_HOME/velka/NAME or ~/.local/state/velka/NAME).\n"
    "\n"
    "It refuses to replace an array that is already there: a device that left the factory\n"
    "keeps its fuses. --if-missing makes an existing array, and a board without an OTP\n"
    "controller, a quiet success instead.\n"
    "\n"
    "exit status: 0 written (or nothing to do with --if-missing), 1 failed or refused,\n"
    "2 usage error.\n";

std::optional<nlohmann::json> read_json(const fs::path &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path.string();
        return std::nullopt;
    }
    try {
        return nlohmann::json::parse(in);
    } catch (const std::exception &e) {
        *error = path.string() + ": " + e.what();
        return std::nullopt;
    }
}

fs::path base_dir(const nlohmann::json &board, const fs::path &board_path) {
    if (board.contains("base_dir")) {
        return board.at("base_dir").get<std::string>();
    }
    return fs::absolute(board_path).parent_path();
}

std::string default_state_dir(const nlohmann::json &board, const fs::path &board_path) {
    if (const char *env = getenv("VELKA_STATE_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    if (board.contains("state_dir")) {
        fs::path dir = board.at("state_dir").get<std::string>();
        return dir.is_absolute() ? dir.string() : (base_dir(board, board_path) / dir).string();
    }
    return sim::default_state_dir(board.value("name", std::string("default")));
}

// The settings of the board's one OTP controller region.
std::optional<nlohmann::json> find_otp_settings(const nlohmann::json &board, std::string *error) {
    std::optional<nlohmann::json> found;
    const nlohmann::json programs = board.value("programs", nlohmann::json::array());
    for (const nlohmann::json &program : programs) {
        const nlohmann::json regions = program.value("regions", nlohmann::json::object());
        for (const auto &[number, region] : regions.items()) {
            if (region.value("model", std::string()) != "otp") {
                continue;
            }
            if (found) {
                *error = "the board has more than one OTP controller";
                return std::nullopt;
            }
            found = region.value("settings", nlohmann::json::object());
        }
    }
    if (!found) {
        *error = "the board has no OTP controller (a region with model \"otp\")";
    }
    return found;
}

// The factory entries: inline, or in a JSON file named relative to the base directory.
std::optional<nlohmann::json> factory_entries(const nlohmann::json &settings, const fs::path &base,
                                              std::string *error) {
    nlohmann::json factory = settings.value("factory", nlohmann::json::array());
    if (factory.is_string()) {
        return read_json(base / factory.get<std::string>(), error);
    }
    return factory;
}

}  // namespace

int main(int argc, char **argv) {
    std::optional<std::string> board_arg;
    std::optional<std::string> state_dir;
    bool if_missing = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << kHelp;
            return 0;
        }
        if (arg == "--if-missing") {
            if_missing = true;
        } else if (arg == "--state-dir" && i + 1 < argc) {
            state_dir = argv[++i];
        } else if (arg.rfind("--state-dir=", 0) == 0) {
            state_dir = arg.substr(12);
        } else if (!board_arg && arg.rfind("--", 0) != 0) {
            board_arg = arg;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (!board_arg) {
        std::cerr << kUsage;
        return 2;
    }
    std::string error;
    const fs::path board_path = *board_arg;
    std::optional<nlohmann::json> board = read_json(board_path, &error);
    if (board && board->is_object() && !sim::check_board_keys(*board, &error)) {
        std::cerr << "velka-otp-factory: board " << board_path.string() << ": " << error << "\n";
        return 1;
    }
    std::optional<nlohmann::json> settings;
    std::optional<nlohmann::json> factory;
    if (board) {
        settings = find_otp_settings(*board, &error);
        if (!settings && if_missing && error.find("no OTP controller") != std::string::npos) {
            return 0;
        }
    }
    if (settings) {
        factory = factory_entries(*settings, base_dir(*board, board_path), &error);
    }
    sim::otp::FuseImage image{};
    if (!factory || !sim::otp::factory_image_from_settings(*factory, &image, &error)) {
        std::cerr << "velka-otp-factory: " << error << "\n";
        return 1;
    }
    std::string dir = state_dir ? *state_dir : default_state_dir(*board, board_path);
    if (settings->contains("state_dir")) {
        dir = settings->at("state_dir").get<std::string>();
    }
    if (if_missing && fs::exists(fs::path(dir) / sim::otp::kFuseFileName)) {
        return 0;
    }
    if (!sim::make_private_dir(dir, &error)) {
        std::cerr << "velka-otp-factory: " << error << "\n";
        return 1;
    }
    if (!sim::otp::FuseStore::write_factory(dir, image, &error)) {
        std::cerr << "velka-otp-factory: " << error << "\n";
        return 1;
    }
    std::cout << "velka-otp-factory: wrote " << dir << "/" << sim::otp::kFuseFileName << "\n";
    return 0;
}
