// The chip peer's command table against the client library's: each end keeps its own
// pairing of command and request type, and they must agree entry by entry.
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/lib/qrv/lockwright_client.h"
#include "base/lib/qrv/lockwright_methods.h"
#include "base/lib/qrv/zhc_client.h"
#include "sim/peers/qrv/chip_proxy.h"

namespace {

using sim::qrv::chip_commands;
using sim::qrv::Command;

// (app, command) -> the peer's entry.
std::map<std::pair<uint32_t, uint32_t>, const Command *> peer_table() {
    std::map<std::pair<uint32_t, uint32_t>, const Command *> table;
    for (const Command &c : chip_commands()) {
        EXPECT_TRUE(table.emplace(std::make_pair(c.app, c.command), &c).second)
            << "the peer lists " << c.app << "/" << c.command << " twice";
    }
    return table;
}

// Catches a command paired with another request type at one end only (a swapped row, a
// typo in a command number), a method the peer does not know, a row of the peer's that the
// client lacks, and a name that is not the request type's without "Request".
TEST(ChipCommandTable, AgreesWithTheClientsEntryByEntry) {
    auto peer = peer_table();
    // The library's side: every key-management method, and the verified-boot app's one.
    std::map<std::pair<uint32_t, uint32_t>, std::pair<std::string, std::string>> client;
    for (size_t i = 0; i < lockwright_method_count(); i++) {
        const lockwright_method *m = lockwright_method_at(i);
        client[{LOCKWRIGHT_APP_ID, m->command}] = {m->name, m->request_type().GetTypeName()};
    }
    client[{ZHC_APP_ID, ZHC_CMD_GET_STATE}] = {"GetState", "mirrak.app.zhc.GetStateRequest"};

    for (const auto &[key, want] : client) {
        SCOPED_TRACE(std::to_string(key.first) + "/" + std::to_string(key.second));
        auto it = peer.find(key);
        ASSERT_NE(it, peer.end()) << want.first << " is missing from the peer's table";
        EXPECT_EQ(it->second->name, want.first);
        EXPECT_EQ(it->second->request_type().GetTypeName(), want.second);
    }
    for (const auto &[key, c] : peer) {
        EXPECT_EQ(client.count(key), 1u)
            << c->name << " (" << key.first << "/" << key.second << ") has no client method";
        std::string type = c->request_type().GetTypeName();
        std::string package =
            key.first == ZHC_APP_ID ? "mirrak.app.zhc." : "mirrak.app.lockwright.";
        EXPECT_EQ(type, package + c->name + "Request");
    }
}

}  // namespace
