// hwrng_read_bytes against the hwrng peer on a booted board, in each of its modes. The
// test process runs the runtime's client in-process as a client identity of the board.
#include <velka/hwrng.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sim/client/board_builder.h"
#include "sim/client/client.h"
#include "sim/client/test_device.h"

namespace {

using nlohmann::json;

constexpr char kPort[] = "com.corvale.velka.hwrng";

json board(json settings) {
    settings["clients"] = {"client"};
    simclient::BoardBuilder b("hwrng-test");
    b.identity("hwrng", "f1000000000000000000000000000000");
    b.client("client", "c1000000000000000000000000000001");
    b.program("hwrng", "hwrng_peer", "hwrng", settings);
    return b.build();
}

// A seeded peer gives exactly the generator's bytes, in order, over chunked replies; a
// client that dropped, reordered or padded replies would fail.
TEST(HwrngSystem, SeededBytesArriveWhole) {
    simclient::TestDevice dev(board({{"seed", 7}, {"chunk", 16}}));
    auto client = dev.join("client");
    client->make_default();
    std::vector<uint8_t> got(100);
    ASSERT_EQ(hwrng_read_bytes(got.data(), 50), 0);
    ASSERT_EQ(hwrng_read_bytes(got.data() + 50, 50), 0);
    std::mt19937_64 prng(7);
    std::vector<uint8_t> expected(100);
    for (uint8_t &b : expected) {
        b = static_cast<uint8_t>(prng());
    }
    EXPECT_EQ(got, expected);
}

struct FailureCase {
    const char *what;
    json settings;
    int expected;
};

// Every failure mode of the service is a negative status for the client, never success.
TEST(HwrngSystem, FailureModes) {
    const std::vector<FailureCase> cases = {
        {"refuse", {{"mode", "refuse"}}, ERR_CHANNEL_CLOSED},
        {"short", {{"mode", "short"}}, ERR_CHANNEL_CLOSED},
        {"oversize", {{"mode", "oversize"}}, ERR_BAD_LEN},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        simclient::TestDevice dev(board(c.settings));
        auto client = dev.join("client");
        client->make_default();
        uint8_t buf[34];
        EXPECT_EQ(hwrng_read_bytes(buf, sizeof(buf)), c.expected);
    }
}

// A hanging service answers nothing (the runtime's client would wait for ever).
TEST(HwrngSystem, HangModeNeverAnswers) {
    simclient::TestDevice dev(board({{"mode", "hang"}}));
    auto client = dev.join("client");
    handle_t chan = client->connect(kPort);
    ASSERT_GE(chan, 0);
    uint32_t count = 4;
    std::vector<uint8_t> request(sizeof(count));
    std::memcpy(request.data(), &count, sizeof(count));
    ASSERT_EQ(simclient::send(chan, request), 4);
    simclient::Message m;
    EXPECT_EQ(simclient::receive(chan, &m, 300), ERR_TIME_LIMIT);
}

}  // namespace
