// Entries of a test board's "identities": one helper for the entry, and the uuids that
// several boards give the same program or client.
#pragma once

#include <velka/types.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sim/client/board_builder.h"
#include "sim/client/client.h"
#include "tests/common/bytes.h"

namespace velka_test {

// vaultcore and its anchor-core peer.
inline constexpr char kVaultcoreUuid[] = "7661756c74636f72652d70726f677261";
inline constexpr char kAnchorUuid[] = "616e63686f722d636f72652d73657276";
// The kernel's CDT service, played by the CDT peer.
inline constexpr char kCdtPeerUuid[] = "6b65726e656c2d6364742d7365727669";
// A plain secure client ("ta") and the normal world ("nw").
inline constexpr char kSecureClientUuid[] = "7a000000000000000000000000000001";
inline constexpr char kNormalWorldUuid[] = "40000000000000000000000000000001";

inline nlohmann::json identity(const std::string &uuid_hex, const char *kind = "secure") {
    return {{"uuid", uuid_hex}, {"kind", kind}};
}

inline std::string uuid_hex(const app_uuid &uuid) {
    return simclient::hex(uuid_bytes(uuid));
}

inline nlohmann::json identity(const app_uuid &uuid, const char *kind = "secure") {
    return identity(uuid_hex(uuid), kind);
}

// The plain secure client "ta" and the normal world "nw", both free to join.
inline void add_ta_and_nw(simclient::BoardBuilder &b) {
    b.client("ta", kSecureClientUuid).client("nw", kNormalWorldUuid, "normal");
}

}  // namespace velka_test
