// libvipc's event-loop rules through real processes: a probe service (vipc_probe.cc) on a
// booted board, spoken to by clients of the board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/client/board_builder.h"
#include "sim/client/client.h"
#include "sim/client/test_device.h"

namespace {

using nlohmann::json;
using simclient::Client;
using simclient::Message;
using simclient::TestDevice;

constexpr char kPort[] = "test.vipc.probe";
constexpr char kUuidA[] = "a0000000000000000000000000000001";
constexpr char kUuidB[] = "b0000000000000000000000000000002";
constexpr char kUuidC[] = "c0000000000000000000000000000003";
// A client whose wait for an answer that must not come ends after this long.
constexpr int kNoAnswerMs = 300;

json board(const json &probe_settings) {
    simclient::BoardBuilder b("vipc-test");
    b.identity("probe", "f0000000000000000000000000000000");
    b.client("client-a", kUuidA)
        .client("client-b", kUuidB)
        .client("client-c", kUuidC)
        .client("normal", "d0000000000000000000000000000004", "normal");
    b.program("probe", "vipc_probe", "probe", probe_settings);
    return b.build();
}

std::vector<uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

// Sends text and expects it echoed.
void expect_echo(handle_t chan, const std::string &text) {
    ASSERT_EQ(simclient::send(chan, bytes(text)), static_cast<int>(text.size()));
    Message m;
    ASSERT_EQ(simclient::receive(chan, &m), 0);
    EXPECT_EQ(m.data, bytes(text));
}

size_t count_lines(const std::string &log, const std::string &text) {
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) {
        n++;
    }
    return n;
}

// The access list is a set: listed clients in any order get in, an unlisted one is closed
// before on_connect; a client of a kind the port does not admit is refused by the kernel.
TEST(VipcSystem, AccessListAndClientKinds) {
    TestDevice dev(board({{"acl", {kUuidB, kUuidA}}}));
    auto a = dev.join("client-a");
    auto b = dev.join("client-b");
    auto c = dev.join("client-c");
    auto normal = dev.join("normal");
    handle_t ca = a->connect(kPort);
    handle_t cb = b->connect(kPort);
    ASSERT_GE(ca, 0);
    ASSERT_GE(cb, 0);
    expect_echo(ca, "from a");
    expect_echo(cb, "from b");

    handle_t cc = c->connect(kPort);
    ASSERT_GE(cc, 0);
    simclient::send(cc, bytes("from c"));
    Message m;
    EXPECT_EQ(simclient::receive(cc, &m), ERR_CHANNEL_CLOSED);
    EXPECT_EQ(normal->connect(kPort), ERR_ACCESS_DENIED);

    expect_echo(ca, "still served");
    EXPECT_EQ(count_lines(dev.log("probe"), "connect "), 2u);
}

// A full service takes no connection (the client waits, is not dropped) until one of its
// channels closes; the limit counts channels over all the service's ports.
TEST(VipcSystem, ChannelLimitHoldsClientsUntilAClose) {
    TestDevice dev(board({{"max_channels", 1}, {"ports", {kPort, "test.vipc.probe2"}}}));
    auto a = dev.join("client-a");
    auto b = dev.join("client-b");
    handle_t first = a->connect(kPort);
    expect_echo(first, "first");

    handle_t second = b->connect("test.vipc.probe2");
    ASSERT_GE(second, 0);
    ASSERT_EQ(simclient::send(second, bytes("second")), 6);
    Message m;
    EXPECT_EQ(simclient::receive(second, &m, kNoAnswerMs), ERR_TIME_LIMIT);

    close_handle(first);
    ASSERT_EQ(simclient::receive(second, &m), 0);
    EXPECT_EQ(m.data, bytes("second"));
}

// A negative on_message closes the channel and cleanup gets its context; with a null
// context cleanup is not called; a refused on_connect closes without cleanup.
TEST(VipcSystem, ClosingAndCleanup) {
    {
        TestDevice dev(board(json::object()));
        auto a = dev.join("client-a");
        handle_t chan = a->connect(kPort);
        expect_echo(chan, "hello");
        simclient::send(chan, bytes("close"));
        Message m;
        EXPECT_EQ(simclient::receive(chan, &m), ERR_CHANNEL_CLOSED);
        EXPECT_TRUE(dev.wait_log("probe", "cleanup 1"));
    }
    {
        TestDevice dev(board({{"null_context", true}}));
        auto a = dev.join("client-a");
        handle_t chan = a->connect(kPort);
        simclient::send(chan, bytes("close"));
        Message m;
        EXPECT_EQ(simclient::receive(chan, &m), ERR_CHANNEL_CLOSED);
        expect_echo(a->connect(kPort), "sync");  // the first close is done by now
        EXPECT_EQ(count_lines(dev.log("probe"), "cleanup"), 0u);
    }
    {
        TestDevice dev(board({{"refuse_connect", true}}));
        auto a = dev.join("client-a");
        handle_t chan = a->connect(kPort);
        Message m;
        EXPECT_EQ(simclient::receive(chan, &m), ERR_CHANNEL_CLOSED);
        EXPECT_TRUE(dev.wait_log("probe", "connect 1"));
        EXPECT_EQ(count_lines(dev.log("probe"), "cleanup"), 0u);
    }
}

// Messages sent before a hang-up are each served, then the channel closes.
TEST(VipcSystem, HangUpAfterQueuedMessages) {
    TestDevice dev(board(json::object()));
    auto a = dev.join("client-a");
    handle_t chan = a->connect(kPort);
    for (const char *word : {"quiet 1", "quiet 2", "quiet 3"}) {
        ASSERT_GT(simclient::send(chan, bytes(word)), 0);
    }
    close_handle(chan);
    ASSERT_TRUE(dev.wait_log("probe", "cleanup 1"));
    EXPECT_EQ(count_lines(dev.log("probe"), "message 1"), 3u);
}

// A reply that found the client's queue full ends the channel once the queue has room
// again (the send-unblocked event), after the replies already queued.
TEST(VipcSystem, SendUnblockedClosesTheChannel) {
    TestDevice dev(board(json::object()));
    auto a = dev.join("client-a");
    handle_t chan = a->connect(kPort);
    ASSERT_EQ(simclient::send(chan, bytes("flood")), 5);
    ASSERT_TRUE(dev.wait_log("probe", "flood busy"));
    EXPECT_EQ(count_lines(dev.log("probe"), "cleanup"), 0u);
    Message m;
    ASSERT_EQ(simclient::receive(chan, &m), 0);  // room again: the probe is unblocked
    ASSERT_TRUE(dev.wait_log("probe", "cleanup 1"));
    int rc = 0;
    while ((rc = simclient::receive(chan, &m)) == 0) {
        EXPECT_EQ(m.data, bytes("flood"));
    }
    EXPECT_EQ(rc, ERR_CHANNEL_CLOSED);
}

// A channel that can't be removed from the handle set ends the program with 127.
TEST(VipcSystem, FailedRemovalEndsWith127) {
    TestDevice dev(board(json::object()));
    auto a = dev.join("client-a");
    handle_t chan = a->connect(kPort);
    simclient::send(chan, bytes("drop-handle"));
    EXPECT_EQ(dev.wait_exit("probe"), 127);
}

}  // namespace
