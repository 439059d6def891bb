// The default board as `./dev run` boots it, for system tests: the factory step writes its
// OTP fuse array into a directory of the test's own, which fusewarden's OTP model then uses.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/client/test_device.h"

namespace velka_test {

// fuse_dir must exist; the caller removes it after the device has stopped.
inline nlohmann::json default_board_with_factory_fuses(const std::string &fuse_dir) {
    std::string board_file = simclient::source_dir() + "/sim/boards/default.json";
    std::string factory = simclient::bin_dir() + "/velka-otp-factory " + board_file +
                          " --state-dir " + fuse_dir + " >/dev/null";
    if (std::system(factory.c_str()) != 0) {
        throw std::runtime_error("the factory step failed: " + factory);
    }
    nlohmann::json board = simclient::TestDevice::load_board(board_file);
    for (nlohmann::json &program : board["programs"]) {
        if (program["name"] == "fusewarden") {
            program["regions"]["23"]["settings"]["state_dir"] = fuse_dir;
        }
    }
    return board;
}

}  // namespace velka_test
