// The default board (sim/boards/default.json), the device a user boots with ./dev run, with a
// fuse array fresh from the factory step in a directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/client/test_device.h"

namespace velka_test {

class DefaultBoard {
public:
    DefaultBoard() {
        // fusewarden needs a fuse array from the factory step.
        std::string board_file = simclient::source_dir() + "/sim/boards/default.json";
        char fuses[] = "/tmp/default-board-XXXXXX";
        if (mkdtemp(fuses) == nullptr) {
            ADD_FAILURE() << "can't make a fuse directory";
            return;
        }
        fuse_dir_ = fuses;
        std::string factory = simclient::bin_dir() + "/velka-otp-factory " + board_file +
                              " --state-dir " + fuse_dir_ + " >/dev/null";
        EXPECT_EQ(std::system(factory.c_str()), 0) << factory;
        board_ = simclient::TestDevice::load_board(board_file);
        for (nlohmann::json &program : board_["programs"]) {
            if (program["name"] == "fusewarden") {
                program["regions"]["23"]["settings"]["state_dir"] = fuse_dir_;
            }
        }
    }
    ~DefaultBoard() {
        if (!fuse_dir_.empty()) {
            std::filesystem::remove_all(fuse_dir_);
        }
    }
    DefaultBoard(const DefaultBoard &) = delete;
    DefaultBoard &operator=(const DefaultBoard &) = delete;

    const nlohmann::json &json() const {
        return board_;
    }

private:
    std::string fuse_dir_;
    nlohmann::json board_;
};

}  // namespace velka_test
