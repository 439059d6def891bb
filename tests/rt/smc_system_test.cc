// smc_read_response on real channels: the test plays the SMC service's port itself and
// answers byte for byte.
#include <velka/smc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/client/board_builder.h"
#include "sim/client/client.h"
#include "sim/client/test_device.h"

namespace {

using nlohmann::json;

json board() {
    simclient::BoardBuilder b("smc-test");
    b.client("smc", "5c000000000000000000000000000001")
        .client("caller", "ca000000000000000000000000000002");
    return b.build();
}

// Builds a reply of four 64-bit values followed by a 32-bit status at offset 32, so 36 bytes make
// it whole. A size of 35 keeps the values but leaves the status out, its last three bytes zero; 40
// adds four zero bytes after the status.
std::vector<uint8_t> reply_bytes(uint64_t r0, int32_t status, size_t size) {
    std::vector<uint8_t> out(size);
    uint64_t regs[4] = {r0, 0x11, 0x22, 0x33};
    std::memcpy(out.data(), regs, std::min(size, sizeof(regs)));
    if (size >= 36) {
        std::memcpy(out.data() + 32, &status, sizeof(status));
    }
    return out;
}

struct SmcCase {
    const char *what;
    std::vector<uint8_t> reply;
    bool hang_up;
    // What smc_read_response returns: 32 on success, otherwise the service's negative status or an
    // ERR_ code.
    int expected;
};

// The routine's result for each shape of reply, over the host's real channels.
TEST(SmcSystem, ReplyShapes) {
    simclient::TestDevice dev(board());
    auto service = dev.join("smc");
    auto caller = dev.join("caller");
    handle_t port = service->create_port(SMC_PORT, 1, 64, PORT_FROM_SECURE_APPS);
    ASSERT_GE(port, 0);
    const SmcCase cases[] = {
        {"success", reply_bytes(7, 0, 36), false, 32},
        {"service status", reply_bytes(0, -24, 36), false, -24},
        {"short", reply_bytes(0, 0, 35), false, ERR_BAD_LEN},
        {"long", reply_bytes(0, 0, 40), false, ERR_BAD_LEN},
        {"hang-up", {}, true, ERR_CHANNEL_CLOSED},
    };
    for (const SmcCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a channel of its own, so no leftover reply or hang-up reaches the next.
        handle_t chan = caller->connect(SMC_PORT);
        ASSERT_GE(chan, 0);
        handle_t server = simclient::accept(port);
        ASSERT_GE(server, 0);
        if (c.hang_up) {
            // Closed before the read, so the caller meets a channel whose other end is gone; the
            // cleanup below then skips this handle.
            close_handle(server);
        } else {
            // Sent before the read because one thread plays both ends.
            ASSERT_EQ(simclient::send(server, c.reply), static_cast<int>(c.reply.size()));
        }
        smc_msg out = {};
        EXPECT_EQ(smc_read_response(chan, &out), c.expected);
        // The first and last values together show that the registers were copied in order and to
        // the end.
        if (c.expected == 32) {
            EXPECT_EQ(out.params[0], 7u);
            EXPECT_EQ(out.params[3], 0x33u);
        }
        close_handle(chan);
        if (!c.hang_up) {
            close_handle(server);
        }
    }
}

}  // namespace
