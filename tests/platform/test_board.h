// A small board for platform tests: the echo server plus client identities of both kinds.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/client/board_builder.h"

namespace platform_test {

inline nlohmann::json echo_board() {
    simclient::BoardBuilder b("platform-test");
    b.identity("echo", "e0000000000000000000000000000001");
    b.client("ta-a", "a0000000000000000000000000000001")
        .client("ta-b", "b0000000000000000000000000000002")
        .client("nw", "c0000000000000000000000000000003", "normal");
    b.program("echo", "echo", "echo", {{"port", "com.corvale.velka.echo"}});
    return b.build();
}

inline nlohmann::json clients_only_board() {
    nlohmann::json b = echo_board();
    b["programs"] = nlohmann::json::array();
    return b;
}

}  // namespace platform_test
