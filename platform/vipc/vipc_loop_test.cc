// libvipc's event-loop rules against the in-process fake kernel: the loop runs until the
// fake has nothing more to deliver (its wait then fails with ERR_TIME_LIMIT).
#include <velka/vipc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/vipc/fake_kernel.h"

namespace fk = fake_kernel;

namespace {

constexpr char kPort[] = "test.port";
constexpr char kPort2[] = "test.port2";

app_uuid make_uuid(uint8_t tag) {
    app_uuid u = {};
    std::memset(u.bytes, tag, sizeof(u.bytes));
    u.bytes[15] = static_cast<uint8_t>(tag ^ 0x5a);
    return u;
}

const app_uuid kAlice = make_uuid(1);
const app_uuid kBob = make_uuid(2);
const app_uuid kCarol = make_uuid(3);

// What the callbacks saw, and how they answer.
struct Recorder {
    std::vector<handle_t> connects;
    std::vector<handle_t> messages;
    std::vector<void *> cleanups;
    int connect_result = 0;
    void *connect_ctx = nullptr;
    int message_result = 0;
    bool read_messages = true;
};
Recorder g_rec;
int g_ctx_token = 0;

int rec_on_connect(const port_def *, handle_t chan, const app_uuid *, void **ctx_out) {
    g_rec.connects.push_back(chan);
    *ctx_out = g_rec.connect_ctx;
    return g_rec.connect_result;
}

int rec_on_message(const port_def *, handle_t chan, void *) {
    g_rec.messages.push_back(chan);
    if (g_rec.read_messages) {
        uint8_t buf[64];
        vipc_recv1(chan, 0, buf, sizeof(buf));
    }
    return g_rec.message_result;
}

void rec_on_cleanup(void *ctx) {
    g_rec.cleanups.push_back(ctx);
}

const service_callbacks kFullCallbacks = {rec_on_connect, rec_on_message, nullptr, rec_on_cleanup,
                                          nullptr};
const service_callbacks kMessageOnly = {nullptr, rec_on_message, nullptr, nullptr, nullptr};

const port_access kAnyClient = {PORT_FROM_SECURE_APPS, 0, nullptr, nullptr};

class VipcLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        g_rec = Recorder{};
        ASSERT_EQ(vipc_hset_create(&hset_), 0);
    }
    void TearDown() override {
        std::free(hset_);
    }

    void add(const port_access *acl, uint32_t max_channels, const service_callbacks *cb,
             const char *name = kPort) {
        defs_.push_back({name, 64, 1, acl, nullptr});
        ASSERT_EQ(vipc_add_service(hset_, &defs_.back(), 1, max_channels, cb), 0);
    }

    // Runs the loop until nothing is due; the fake's idle wait is the loop's return.
    void run() {
        EXPECT_EQ(vipc_event_loop(hset_), ERR_TIME_LIMIT);
    }

    vipc_handle_set *hset_ = nullptr;
    std::deque<port_def> defs_;  // the library keeps pointers to these
};

struct AclCase {
    const char *what;
    std::vector<const app_uuid *> listed;
    app_uuid client;
    bool admitted;
};

// A loop that compared lists by position or admitted unlisted clients would fail here.
TEST_F(VipcLoopTest, AccessListIsMembership) {
    const std::vector<AclCase> cases = {
        {"first of two", {&kAlice, &kBob}, kAlice, true},
        {"last of two", {&kAlice, &kBob}, kBob, true},
        {"order reversed", {&kBob, &kAlice}, kAlice, true},
        {"not listed", {&kAlice, &kBob}, kCarol, false},
        {"one byte off", {&kAlice}, make_uuid(1 ^ 0x80), false},
        {"empty list admits all", {}, kCarol, true},
    };
    for (const AclCase &c : cases) {
        SCOPED_TRACE(c.what);
        fk::reset();
        g_rec = Recorder{};
        std::free(hset_);
        ASSERT_EQ(vipc_hset_create(&hset_), 0);
        port_access acl = {PORT_FROM_SECURE_APPS, static_cast<uint32_t>(c.listed.size()),
                           c.listed.data(), nullptr};
        port_def def = {kPort, 64, 1, &acl, nullptr};
        ASSERT_EQ(vipc_add_service(hset_, &def, 1, 0, &kFullCallbacks), 0);
        handle_t client = fk::connect_as(kPort, c.client);
        run();
        EXPECT_EQ(g_rec.connects.size(), c.admitted ? 1u : 0u);
        EXPECT_EQ(fk::peer_closed(client), !c.admitted);
    }
}

// A refused channel must close and must not reach on_channel_cleanup, even with a context.
TEST_F(VipcLoopTest, NegativeOnConnectRefuses) {
    add(&kAnyClient, 0, &kFullCallbacks);
    g_rec.connect_result = ERR_NOT_ALLOWED;
    g_rec.connect_ctx = &g_ctx_token;
    handle_t client = fk::connect_as(kPort, kAlice);
    run();
    EXPECT_EQ(g_rec.connects.size(), 1u);
    EXPECT_TRUE(fk::peer_closed(client));
    EXPECT_TRUE(g_rec.cleanups.empty());
}

// A loop that kept accepting (and dropping) clients while full, or never resumed, fails.
TEST_F(VipcLoopTest, ChannelLimitStopsPortEventsUntilAClose) {
    add(&kAnyClient, 1, &kFullCallbacks);
    handle_t port = fk::port_handle(kPort);
    handle_t first = fk::connect_as(kPort, kAlice);
    handle_t second = fk::connect_as(kPort, kBob);
    run();
    EXPECT_TRUE(fk::accepted(first));
    EXPECT_FALSE(fk::accepted(second));
    EXPECT_FALSE(fk::peer_closed(second));  // waits, is not dropped
    std::vector<handle_t> members = fk::set_members(hset_->handle);
    EXPECT_EQ(std::count(members.begin(), members.end(), port), 0);

    fk::close(first);
    run();
    EXPECT_TRUE(fk::accepted(second));
    EXPECT_FALSE(fk::peer_closed(second));
    EXPECT_EQ(g_rec.connects.size(), 2u);
}

// The limit is per service: both ports of a full service stop, another service goes on.
TEST_F(VipcLoopTest, ChannelLimitCoversEveryPortOfTheService) {
    port_def two[2] = {{kPort, 64, 1, &kAnyClient, nullptr}, {kPort2, 64, 1, &kAnyClient, nullptr}};
    ASSERT_EQ(vipc_add_service(hset_, two, 2, 1, &kFullCallbacks), 0);
    add(&kAnyClient, 0, &kMessageOnly, "other.port");
    handle_t a = fk::connect_as(kPort, kAlice);
    handle_t b = fk::connect_as(kPort2, kBob);
    handle_t c = fk::connect_as("other.port", kCarol);
    run();
    EXPECT_TRUE(fk::accepted(a));
    EXPECT_FALSE(fk::accepted(b));
    EXPECT_TRUE(fk::accepted(c));
    fk::close(a);
    run();
    EXPECT_TRUE(fk::accepted(b));
}

// Limit 0 means no limit.
TEST_F(VipcLoopTest, ZeroLimitAcceptsEveryClient) {
    add(&kAnyClient, 0, &kMessageOnly);
    std::vector<handle_t> clients;
    for (int i = 0; i < 20; i++) {
        clients.push_back(fk::connect_as(kPort, kAlice));
    }
    run();
    for (handle_t c : clients) {
        EXPECT_TRUE(fk::accepted(c));
        EXPECT_FALSE(fk::peer_closed(c));
    }
}

struct CloseCase {
    const char *what;
    int message_result;
    uint32_t injected;  // on the server end
    bool hang_up;
    bool closed;
};

// Which events end a channel: a negative on_message, a hang-up, a send-unblocked event.
TEST_F(VipcLoopTest, EventsThatCloseAChannel) {
    const std::vector<CloseCase> cases = {
        {"reply sent, channel stays", 0, EVT_NONE, false, false},
        {"positive result keeps it", 12, EVT_NONE, false, false},
        {"negative result closes", ERR_BAD_LEN, EVT_NONE, false, true},
        {"client hangs up", 0, EVT_NONE, true, true},
        {"send unblocked closes", 0, EVT_SEND_UNBLOCKED, false, true},
    };
    for (const CloseCase &c : cases) {
        SCOPED_TRACE(c.what);
        fk::reset();
        g_rec = Recorder{};
        std::free(hset_);
        ASSERT_EQ(vipc_hset_create(&hset_), 0);
        defs_.clear();
        g_rec.connect_ctx = &g_ctx_token;
        add(&kAnyClient, 0, &kFullCallbacks);
        handle_t client = fk::connect_as(kPort, kAlice);
        run();
        ASSERT_EQ(g_rec.connects.size(), 1u);
        handle_t server = g_rec.connects[0];
        g_rec.message_result = c.message_result;
        fk::send(client, {1, 2, 3});
        if (c.injected != EVT_NONE) {
            fk::inject_events(server, c.injected);
        }
        if (c.hang_up) {
            fk::close(client);
        }
        run();
        if (!c.hang_up) {
            EXPECT_EQ(fk::peer_closed(client), c.closed);
        }
        EXPECT_EQ(g_rec.cleanups.size(), c.closed ? 1u : 0u);
    }
}

// Messages queued before a hang-up are each served before the channel closes.
TEST_F(VipcLoopTest, QueuedMessagesAreServedBeforeHangUpCloses) {
    g_rec.connect_ctx = &g_ctx_token;
    add(&kAnyClient, 0, &kFullCallbacks);
    handle_t client = fk::connect_as(kPort, kAlice);
    run();
    fk::send(client, {1});
    fk::send(client, {2});
    fk::send(client, {3});
    fk::close(client);
    run();
    EXPECT_EQ(g_rec.messages.size(), 3u);
    ASSERT_EQ(g_rec.cleanups.size(), 1u);
    EXPECT_EQ(g_rec.cleanups[0], &g_ctx_token);
    EXPECT_EQ(fk::open_handle_count(), 2);  // the port and the handle set
}

struct CleanupCase {
    const char *what;
    const service_callbacks *cb;
    void *ctx;
    size_t cleanups;
};

// on_channel_cleanup runs once with the context, only when the service has one and the
// context is not null.
TEST_F(VipcLoopTest, CleanupOnlyWithANonNullContext) {
    const service_callbacks no_cleanup = {rec_on_connect, rec_on_message, nullptr, nullptr,
                                          nullptr};
    const std::vector<CleanupCase> cases = {
        {"context set", &kFullCallbacks, &g_ctx_token, 1},
        {"context null", &kFullCallbacks, nullptr, 0},
        {"no cleanup callback", &no_cleanup, &g_ctx_token, 0},
    };
    for (const CleanupCase &c : cases) {
        SCOPED_TRACE(c.what);
        fk::reset();
        g_rec = Recorder{};
        std::free(hset_);
        ASSERT_EQ(vipc_hset_create(&hset_), 0);
        defs_.clear();
        g_rec.connect_ctx = c.ctx;
        add(&kAnyClient, 0, c.cb);
        handle_t client = fk::connect_as(kPort, kAlice);
        run();
        fk::close(client);
        run();
        ASSERT_EQ(g_rec.cleanups.size(), c.cleanups);
        if (c.cleanups == 1) {
            EXPECT_EQ(g_rec.cleanups[0], c.ctx);
        }
    }
}

// Fatal paths end the program with 127: error events and a failed removal from the set.
TEST_F(VipcLoopTest, ErrorEventOnPortEndsWith127) {
    add(&kAnyClient, 0, &kMessageOnly);
    fk::inject_events(fk::port_handle(kPort), EVT_ERROR);
    EXPECT_EXIT(vipc_event_loop(hset_), ::testing::ExitedWithCode(127), "");
}

TEST_F(VipcLoopTest, ErrorEventOnChannelEndsWith127) {
    add(&kAnyClient, 0, &kFullCallbacks);
    fk::connect_as(kPort, kAlice);
    run();
    fk::inject_events(g_rec.connects.at(0), EVT_ERROR);
    EXPECT_EXIT(vipc_event_loop(hset_), ::testing::ExitedWithCode(127), "");
}

TEST_F(VipcLoopTest, FailedRemovalOfAClosedChannelEndsWith127) {
    add(&kAnyClient, 0, &kMessageOnly);
    handle_t client = fk::connect_as(kPort, kAlice);
    run();
    fk::close(client);
    fk::fail_next_update(HSET_DEL, ERR_BAD_HANDLE);
    EXPECT_EXIT(vipc_event_loop(hset_), ::testing::ExitedWithCode(127), "");
}

// The handle-set record is freed when the kernel refuses a handle set.
TEST_F(VipcLoopTest, HandleSetCreationReportsTheKernelStatus) {
    fk::fail_create_handle_set(ERR_NO_RESOURCES);
    vipc_handle_set *hset = reinterpret_cast<vipc_handle_set *>(&g_ctx_token);
    EXPECT_EQ(vipc_hset_create(&hset), ERR_NO_RESOURCES);
    EXPECT_EQ(hset, nullptr);
}

// A failed registration is reported and leaves no port of that service behind.
TEST_F(VipcLoopTest, FailedRegistrationLeavesNoPort) {
    port_def two[2] = {{kPort, 64, 1, &kAnyClient, nullptr}, {kPort, 64, 1, &kAnyClient, nullptr}};
    EXPECT_EQ(vipc_add_service(hset_, two, 2, 0, &kMessageOnly), ERR_ALREADY_EXISTS);
    EXPECT_EQ(fk::port_handle(kPort), NO_HANDLE);
    EXPECT_TRUE(fk::set_members(hset_->handle).empty());
    const service_callbacks no_message = {};
    EXPECT_EQ(vipc_add_service(hset_, two, 1, 0, &no_message), ERR_INVALID);
}

// A destroyed set that left a port, a channel, an uncleaned context or its kernel set behind,
// took another set's service with it, or kept a full service's ports paused would fail here.
TEST_F(VipcLoopTest, DestroyedSetTakesItsServicesWithIt) {
    g_rec.connect_ctx = &g_ctx_token;
    add(&kAnyClient, 1, &kFullCallbacks);  // full after one channel: its port is paused
    handle_t client = fk::connect_as(kPort, kAlice);
    run();
    ASSERT_EQ(g_rec.connects.size(), 1u);
    vipc_handle_set *other = nullptr;
    ASSERT_EQ(vipc_hset_create(&other), 0);
    port_def def2 = {kPort2, 64, 1, &kAnyClient, nullptr};
    ASSERT_EQ(vipc_add_service(other, &def2, 1, 0, &kMessageOnly), 0);

    vipc_handle_set *destroyed = hset_;
    hset_ = nullptr;
    vipc_hset_destroy(destroyed);
    EXPECT_EQ(g_rec.cleanups, std::vector<void *>{&g_ctx_token});
    EXPECT_TRUE(fk::peer_closed(client));
    EXPECT_EQ(fk::port_handle(kPort), NO_HANDLE);
    fk::close(client);
    EXPECT_EQ(fk::open_handle_count(), 2);  // the other set and its port

    // The other set still serves, and the port can be registered afresh.
    handle_t client2 = fk::connect_as(kPort2, kBob);
    fk::send(client2, {7});
    EXPECT_EQ(vipc_event_loop(other), ERR_TIME_LIMIT);
    EXPECT_EQ(g_rec.messages.size(), 1u);
    ASSERT_EQ(vipc_hset_create(&hset_), 0);
    add(&kAnyClient, 1, &kFullCallbacks);
    handle_t again = fk::connect_as(kPort, kAlice);
    run();
    EXPECT_EQ(g_rec.connects.size(), 2u);
    EXPECT_FALSE(fk::peer_closed(again));
    vipc_hset_destroy(other);
    vipc_hset_destroy(nullptr);
}

// A set that gets the handle of a set the fake dropped under a registration: a library that
// kept the dead records would hand the old context to a cleanup, or close the new run's
// channel (the same handle number) and end the program, when the new set is destroyed.
TEST_F(VipcLoopTest, SetOnAReusedHandleForgetsTheDeadSetsServices) {
    g_rec.connect_ctx = &g_ctx_token;
    add(&kAnyClient, 1, &kFullCallbacks);
    fk::connect_as(kPort, kAlice);
    run();
    ASSERT_EQ(g_rec.connects.size(), 1u);
    handle_t dead_set = hset_->handle;
    std::free(hset_);
    fk::reset();
    ASSERT_EQ(vipc_hset_create(&hset_), 0);
    ASSERT_EQ(hset_->handle, dead_set);

    add(&kAnyClient, 0, &kMessageOnly, kPort2);
    handle_t client = fk::connect_as(kPort2, kBob);
    run();
    vipc_handle_set *destroyed = hset_;
    hset_ = nullptr;
    vipc_hset_destroy(destroyed);
    EXPECT_TRUE(g_rec.cleanups.empty());
    EXPECT_TRUE(fk::peer_closed(client));
    fk::close(client);
    EXPECT_EQ(fk::open_handle_count(), 0);
}

struct RecvCase {
    const char *what;
    size_t len;
    uint32_t min;
    uint32_t cap;
    int result;
};

// vipc_recv1's length window, and the message is retired whatever the outcome.
TEST_F(VipcLoopTest, Recv1LengthWindow) {
    const std::vector<RecvCase> cases = {
        {"inside", 10, 8, 12, 10},         {"at minimum", 8, 8, 12, 8},
        {"at buffer size", 12, 8, 12, 12}, {"short", 7, 8, 12, ERR_BAD_LEN},
        {"long", 13, 8, 12, ERR_BAD_LEN},  {"empty allowed", 0, 0, 12, 0},
    };
    add(&kAnyClient, 0, &kFullCallbacks);
    handle_t client = fk::connect_as(kPort, kAlice);
    run();
    handle_t server = g_rec.connects.at(0);
    for (const RecvCase &c : cases) {
        SCOPED_TRACE(c.what);
        fk::Bytes data(c.len);
        for (size_t i = 0; i < c.len; i++) {
            data[i] = static_cast<uint8_t>(i + 1);
        }
        fk::send(client, data);
        uint8_t buf[16] = {};
        EXPECT_EQ(vipc_recv1(server, c.min, buf, c.cap), c.result);
        EXPECT_EQ(fk::queued(server), 0u);
        if (c.result > 0) {
            EXPECT_EQ(std::memcmp(buf, data.data(), c.len), 0);
        }
    }
    uint8_t buf[4];
    EXPECT_EQ(vipc_recv1(server, 0, buf, sizeof(buf)), ERR_NO_MSG);
    fk::close(client);
    EXPECT_EQ(vipc_recv1(server, 0, buf, sizeof(buf)), ERR_CHANNEL_CLOSED);
}

}  // namespace
