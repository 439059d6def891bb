// A small board for platform tests: the echo server plus client identities of both kinds.
#pragma once

#include <nlohmann/json.hpp>

namespace platform_test {

inline nlohmann::json echo_board() {
    return {{"name", "platform-test"},
            {"identities",
             {{"echo", {{"uuid", "e0000000000000000000000000000001"}, {"kind", "secure"}}},
              {"ta-a", {{"uuid", "a0000000000000000000000000000001"}, {"kind", "secure"}}},
              {"ta-b", {{"uuid", "b0000000000000000000000000000002"}, {"kind", "secure"}}},
              {"nw", {{"uuid", "c0000000000000000000000000000003"}, {"kind", "normal"}}}}},
            {"clients", {"ta-a", "ta-b", "nw"}},
            {"programs",
             {{{"name", "echo"},
               {"binary", "echo"},
               {"identity", "echo"},
               {"settings", {{"port", "com.corvale.velka.echo"}}}}}}};
}

inline nlohmann::json clients_only_board() {
    nlohmann::json b = echo_board();
    b["programs"] = nlohmann::json::array();
    return b;
}

}  // namespace platform_test
