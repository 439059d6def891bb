// Kernel calls between two outside clients of one running device: the ports, channels and
// queues are the real ones (kernel process, socket pairs), both ends live in this process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <velka/ipc.h>
#include <velka/mem.h>

#include "platform/host/channel_info.h"
#include "platform/host/host.h"
#include "sim/client/test_device.h"
#include "tests/platform/test_board.h"

namespace {

using simclient::Client;
using simclient::Message;

class IpcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dev_ = new simclient::TestDevice(platform_test::clients_only_board());
    }
    static void TearDownTestSuite() {
        delete dev_;
        dev_ = nullptr;
    }
    void SetUp() override {
        a_ = dev_->join("ta-a");
        b_ = dev_->join("ta-b");
        nw_ = dev_->join("nw");
        name_ = "test.port." + std::to_string(counter_++);
    }
    // A connected pair: server end (accepted by a_) and client end (b_).
    void pair(uint32_t queue_len, uint32_t max_size, handle_t *server, handle_t *client) {
        handle_t port = a_->create_port(name_, queue_len, max_size, PORT_FROM_SECURE_APPS);
        ASSERT_GE(port, 0);
        *client = b_->connect(name_);
        ASSERT_GE(*client, 0);
        *server = simclient::accept(port);
        ASSERT_GE(*server, 0);
        close_handle(port);
    }

    static simclient::TestDevice *dev_;
    static int counter_;
    std::unique_ptr<Client> a_, b_, nw_;
    std::string name_;
};

simclient::TestDevice *IpcTest::dev_ = nullptr;
int IpcTest::counter_ = 0;

int count_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) {
        n++;
    }
    closedir(d);
    return n;
}

// Catches a registry that lets two owners share a name or invents ports.
TEST_F(IpcTest, PortNamesAreUniqueAndMissingPortsAreReported) {
    handle_t p = a_->create_port(name_, 1, 64, PORT_FROM_SECURE_APPS);
    ASSERT_GE(p, 0);
    EXPECT_EQ(b_->create_port(name_, 1, 64, PORT_FROM_SECURE_APPS), ERR_ALREADY_EXISTS);
    EXPECT_EQ(b_->connect(name_ + ".none", 0), ERR_NOT_FOUND);
    close_handle(p);
    // Once the owner closes it the name is free again; the kernel learns it asynchronously.
    handle_t again = ERR_ALREADY_EXISTS;
    for (int i = 0; i < 1000 && again == ERR_ALREADY_EXISTS; i++) {
        again = b_->create_port(name_, 1, 64, PORT_FROM_SECURE_APPS);
    }
    EXPECT_GE(again, 0);
    close_handle(again);
}

// Catches a kernel that trusts what a client claims, or blocks a client of the wrong kind.
TEST_F(IpcTest, AcceptReportsTheKernelsIdentityAndKindsAreChecked) {
    handle_t port = a_->create_port(name_, 1, 64, PORT_FROM_SECURE_APPS);
    ASSERT_GE(port, 0);
    EXPECT_EQ(nw_->connect(name_, CONNECT_AWAIT_PORT), ERR_ACCESS_DENIED);
    handle_t c = b_->connect(name_);
    ASSERT_GE(c, 0);
    app_uuid peer{};
    handle_t s = simclient::accept(port, &peer);
    ASSERT_GE(s, 0);
    app_uuid want = b_->uuid();
    EXPECT_EQ(std::memcmp(peer.bytes, want.bytes, 16), 0);
    EXPECT_EQ(peer.bytes[0], 0xb0);
    EXPECT_EQ(accept_channel(port, &peer), ERR_NO_MSG);
    close_handle(c);
    close_handle(s);
    close_handle(port);
}

// Catches a connect that fails, or returns early, when the port appears only later.
TEST_F(IpcTest, AwaitPortWaitsForALatePort) {
    handle_t client = ERR_GENERAL;
    std::thread t([&] { client = b_->connect(name_, CONNECT_AWAIT_PORT); });
    // The connect is parked in the kernel; the port appears afterwards.
    handle_t port = a_->create_port(name_, 1, 64, PORT_FROM_SECURE_APPS);
    ASSERT_GE(port, 0);
    t.join();
    ASSERT_GE(client, 0);
    handle_t server = simclient::accept(port);
    ASSERT_GE(server, 0);
    ASSERT_EQ(simclient::send(client, {1, 2, 3}), 3);
    Message m;
    ASSERT_EQ(simclient::receive(server, &m), 0);
    EXPECT_EQ(m.data, (std::vector<uint8_t>{1, 2, 3}));
    close_handle(client);
    close_handle(server);
    close_handle(port);
}

// Catches wrong read_msg offsets, lost or misplaced bytes when gathering or scattering, and
// a size limit that is not enforced at the sender over all its buffers.
TEST_F(IpcTest, ReadMsgScattersFromAnOffset) {
    handle_t s, c;
    pair(4, 16, &s, &c);
    uint8_t head[9] = {0, 1, 2}, tail[8] = {3, 4, 5, 6, 7, 8, 9};
    iov_entry too_big[2] = {{head, 9}, {tail, 8}};
    msg_desc over{2, too_big, 0, nullptr};
    EXPECT_EQ(send_msg(c, &over), ERR_TOO_BIG);
    // Empty and null buffers of length 0 are skipped in the gather.
    iov_entry parts[4] = {{head, 3}, {nullptr, 0}, {tail, 0}, {tail, 7}};
    msg_desc gathered{4, parts, 0, nullptr};
    ASSERT_EQ(send_msg(c, &gathered), 10);
    ASSERT_EQ(simclient::send(c, {}), 0);

    pending_msg_info info{};
    uint32_t ev = 0;
    ASSERT_EQ(simclient::wait_events(s, &ev, 5000), 0);
    EXPECT_EQ(ev & EVT_MSG, EVT_MSG);
    ASSERT_EQ(get_msg(s, &info), 0);
    EXPECT_EQ(info.len, 10u);
    struct Case {
        uint32_t offset;
        int expect;
        std::vector<uint8_t> first, second;
    };
    const Case cases[] = {
        {0, 10, {0, 1, 2}, {3, 4, 5, 6, 7, 8, 9}},
        {4, 6, {4, 5, 6}, {7, 8, 9}},
        {9, 1, {9}, {}},
        {10, 0, {}, {}},
        {11, ERR_BAD_ARGS, {}, {}},
    };
    for (const Case &k : cases) {
        uint8_t a[3] = {}, b[7] = {};
        iov_entry iov[4] = {{nullptr, 0}, {a, 3}, {b, 0}, {b, 7}};
        msg_desc msg{4, iov, 0, nullptr};
        int rc = read_msg(s, info.msg_id, k.offset, &msg);
        EXPECT_EQ(rc, k.expect) << "offset " << k.offset;
        if (rc >= 0) {
            EXPECT_EQ(std::vector<uint8_t>(a, a + k.first.size()), k.first);
            EXPECT_EQ(std::vector<uint8_t>(b, b + k.second.size()), k.second);
        }
    }
    EXPECT_EQ(retire_msg(s, info.msg_id), 0);
    EXPECT_EQ(retire_msg(s, info.msg_id), ERR_BAD_ARGS);
    // An empty message is a message, not the end of the channel.
    ASSERT_EQ(get_msg(s, &info), 0);
    EXPECT_EQ(info.len, 0u);
    EXPECT_EQ(retire_msg(s, info.msg_id), 0);
    EXPECT_EQ(get_msg(s, &info), ERR_NO_MSG);
    close_handle(s);
    close_handle(c);
}

// Catches a queue that ignores its length, or a sender never told it may retry.
TEST_F(IpcTest, FullQueueGivesBusyThenSendUnblocked) {
    handle_t s, c;
    pair(2, 64, &s, &c);
    ASSERT_EQ(simclient::send(c, {1}), 1);
    ASSERT_EQ(simclient::send(c, {2}), 1);
    EXPECT_EQ(simclient::send(c, {3}), ERR_BUSY);
    uint32_t ev = 0;
    EXPECT_EQ(simclient::wait_events(c, &ev, 0), ERR_TIME_LIMIT);
    // Reading without retiring frees nothing.
    pending_msg_info info{};
    ASSERT_EQ(get_msg(s, &info), 0);
    EXPECT_EQ(simclient::send(c, {3}), ERR_BUSY);
    ASSERT_EQ(retire_msg(s, info.msg_id), 0);
    ASSERT_EQ(simclient::wait_events(c, &ev, 5000), 0);
    EXPECT_EQ(ev, EVT_SEND_UNBLOCKED);
    // Reported once.
    EXPECT_EQ(simclient::wait_events(c, &ev, 0), ERR_TIME_LIMIT);
    EXPECT_EQ(simclient::send(c, {3}), 1);
    Message m;
    ASSERT_EQ(simclient::receive(s, &m), 0);
    EXPECT_EQ(m.data, std::vector<uint8_t>{2});
    ASSERT_EQ(simclient::receive(s, &m), 0);
    EXPECT_EQ(m.data, std::vector<uint8_t>{3});
    // A full queue whose reader is gone is a closed channel, not a busy one.
    ASSERT_EQ(simclient::send(c, {4}), 1);
    ASSERT_EQ(simclient::send(c, {5}), 1);
    close_handle(s);
    EXPECT_EQ(simclient::send(c, {6}), ERR_CHANNEL_CLOSED);
    close_handle(c);
}

// Catches queue accounting that one channel leaks into another between the same two ends
// (the kernel hands a closed channel's shared page to the next one): counts and waiting
// flags left over, or a page shared while its first channel is still open.
TEST_F(IpcTest, EachChannelCountsItsOwnQueue) {
    handle_t port = a_->create_port(name_, 2, 64, PORT_FROM_SECURE_APPS);
    ASSERT_GE(port, 0);
    auto connect = [&](handle_t *s, handle_t *c) {
        *c = b_->connect(name_);
        ASSERT_GE(*c, 0);
        *s = simclient::accept(port);
        ASSERT_GE(*s, 0);
    };
    // Leaves a channel with messages retired, a sender waiting for room and one unretired.
    auto use = [](handle_t s, handle_t c) {
        ASSERT_EQ(simclient::send(c, {1}), 1);
        ASSERT_EQ(simclient::send(c, {2}), 1);
        EXPECT_EQ(simclient::send(c, {3}), ERR_BUSY);
        Message m;
        ASSERT_EQ(simclient::receive(s, &m), 0);
    };
    // A fresh channel: two sends fit, the third is busy, retires unblock it once.
    auto check_fresh = [](handle_t s, handle_t c) {
        uint32_t ev = 0;
        EXPECT_EQ(simclient::wait_events(c, &ev, 0), ERR_TIME_LIMIT);
        EXPECT_EQ(simclient::send(c, {1}), 1);
        EXPECT_EQ(simclient::send(c, {2}), 1);
        EXPECT_EQ(simclient::send(c, {3}), ERR_BUSY);
        Message m;
        ASSERT_EQ(simclient::receive(s, &m), 0);
        EXPECT_EQ(m.data, std::vector<uint8_t>{1});
        ASSERT_EQ(simclient::receive(s, &m), 0);
        ASSERT_EQ(simclient::wait_events(c, &ev, 5000), 0);
        EXPECT_EQ(ev, EVT_SEND_UNBLOCKED);
        EXPECT_EQ(simclient::wait_events(c, &ev, 0), ERR_TIME_LIMIT);
        EXPECT_EQ(simclient::send(c, {3}), 1);
        EXPECT_EQ(simclient::send(c, {4}), 1);
        EXPECT_EQ(simclient::send(c, {5}), ERR_BUSY);
    };
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        handle_t s1, c1, s2, c2;
        connect(&s1, &c1);
        use(s1, c1);
        connect(&s2, &c2);
        check_fresh(s2, c2);
        // The first channel's state is its own still.
        uint32_t ev = 0;
        ASSERT_EQ(simclient::wait_events(c1, &ev, 5000), 0);
        EXPECT_EQ(ev, EVT_SEND_UNBLOCKED);
        EXPECT_EQ(simclient::send(c1, {3}), 1);
        EXPECT_EQ(simclient::send(c1, {4}), ERR_BUSY);
        // Closed in turn by either end first, so that the next round's channels get the
        // pages these had.
        close_handle(round % 2 == 0 ? s1 : c1);
        close_handle(round % 2 == 0 ? c1 : s1);
        close_handle(c2);
        close_handle(s2);
    }
    close_handle(port);
}

// Catches a hang-up that stays hidden while another descriptor of the closed end lives (the
// kernel holds one until it has passed the end on, a forked child may inherit one): the
// other side's sends must fail at once, whether its queue is full or not.
TEST_F(IpcTest, ClosedEndIsClosedWhileACopyOfItLives) {
    for (bool server_closes : {true, false}) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "server closes " << server_closes << ", full " << full);
            handle_t s, c;
            pair(2, 64, &s, &c);
            handle_t closer = server_closes ? s : c;
            handle_t other = server_closes ? c : s;
            if (full) {
                ASSERT_EQ(simclient::send(other, {1}), 1);
                ASSERT_EQ(simclient::send(other, {2}), 1);
            }
            int copy = ::dup(host::handle_fd(closer));
            ASSERT_GE(copy, 0);
            ASSERT_EQ(close_handle(closer), 0);
            EXPECT_EQ(simclient::send(other, {3}), ERR_CHANNEL_CLOSED);
            uint32_t ev = 0;
            EXPECT_EQ(simclient::wait_events(other, &ev, 0), 0);
            EXPECT_EQ(ev, EVT_HANGUP);
            ::close(copy);
            close_handle(other);
            name_ += "x";
        }
    }
}

// Catches messages lost at a hang-up, or a hang-up reported before them.
TEST_F(IpcTest, MessagesQueuedBeforeHangupStayReadable) {
    handle_t s, c;
    pair(4, 64, &s, &c);
    ASSERT_EQ(simclient::send(c, {7}), 1);
    ASSERT_EQ(simclient::send(c, {8}), 1);
    close_handle(c);
    handle_t set = create_handle_set();
    int cookie = 0;
    wait_event add{s, ~0u, &cookie};
    ASSERT_EQ(update_handle_set(set, HSET_ADD, &add), 0);
    std::vector<uint32_t> seen;
    Message m;
    for (int i = 0; i < 3; i++) {
        wait_event ev{};
        ASSERT_EQ(wait_handle(set, &ev, 5000), 0);
        EXPECT_EQ(ev.handle, s);
        EXPECT_EQ(ev.cookie, &cookie);
        seen.push_back(ev.event);
        if (ev.event & EVT_MSG) {
            ASSERT_EQ(simclient::receive(s, &m, 0), 0);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{EVT_MSG, EVT_MSG, EVT_HANGUP}));
    EXPECT_EQ(m.data, std::vector<uint8_t>{8});
    pending_msg_info info{};
    EXPECT_EQ(get_msg(s, &info), ERR_CHANNEL_CLOSED);
    EXPECT_EQ(simclient::send(s, {1}), ERR_CHANNEL_CLOSED);
    close_handle(set);
    close_handle(s);
}

// Catches a retired count that is lost at the other end's hang-up, or carried over from an
// earlier channel on the same shared page: a tool tells a service that read its request and
// closed from one that closed before reading anything by this count.
TEST_F(IpcTest, PeerRetiredCountSurvivesTheHangUp) {
    handle_t port = a_->create_port(name_, 4, 64, PORT_FROM_SECURE_APPS);
    ASSERT_GE(port, 0);
    const int read_by_server[] = {1, 0};  // the second channel reuses the first one's page
    for (int reads : read_by_server) {
        SCOPED_TRACE(reads);
        handle_t c = b_->connect(name_);
        ASSERT_GE(c, 0);
        handle_t s = simclient::accept(port);
        ASSERT_GE(s, 0);
        ASSERT_EQ(simclient::send(c, {1}), 1);
        ASSERT_EQ(simclient::send(c, {2}), 1);
        EXPECT_EQ(host::channel_peer_retired(c), 0);
        Message m;
        for (int i = 0; i < reads; i++) {
            ASSERT_EQ(simclient::receive(s, &m, 5000), 0);
        }
        close_handle(s);
        EXPECT_EQ(simclient::receive(c, &m, 5000), ERR_CHANNEL_CLOSED);
        EXPECT_EQ(host::channel_peer_retired(c), reads);
        close_handle(c);
    }
    EXPECT_EQ(host::channel_peer_retired(port), ERR_BAD_HANDLE);
    close_handle(port);
}

// Catches handle-set masks that are ignored and waits that don't time out.
TEST_F(IpcTest, HandleSetMasksAndTimeouts) {
    handle_t port = a_->create_port(name_, 1, 64, PORT_FROM_SECURE_APPS);
    handle_t set = create_handle_set();
    wait_event add{port, EVT_READY, nullptr};
    ASSERT_EQ(update_handle_set(set, HSET_ADD, &add), 0);
    EXPECT_EQ(update_handle_set(set, HSET_ADD, &add), ERR_ALREADY_EXISTS);
    handle_t c = b_->connect(name_);
    ASSERT_GE(c, 0);
    wait_event ev{};
    ASSERT_EQ(wait_handle(set, &ev, 5000), 0);
    EXPECT_EQ(ev.event, EVT_READY);
    // With its events masked off, the port is silent although a connection waits.
    wait_event mod{port, 0, nullptr};
    ASSERT_EQ(update_handle_set(set, HSET_MOD, &mod), 0);
    EXPECT_EQ(wait_handle(set, &ev, 20), ERR_TIME_LIMIT);
    mod.event = ~0u;
    ASSERT_EQ(update_handle_set(set, HSET_MOD, &mod), 0);
    ASSERT_EQ(wait_handle(set, &ev, 5000), 0);
    EXPECT_EQ(ev.handle, port);
    ASSERT_EQ(update_handle_set(set, HSET_DEL, &mod), 0);
    EXPECT_EQ(update_handle_set(set, HSET_DEL, &mod), ERR_NOT_FOUND);
    EXPECT_EQ(wait_handle(set, &ev, 0), ERR_TIME_LIMIT);
    EXPECT_EQ(wait_handle(12345, &ev, 0), ERR_BAD_HANDLE);
    EXPECT_EQ(close_handle(12345), ERR_BAD_HANDLE);
    close_handle(c);
    close_handle(set);
    close_handle(port);
    EXPECT_EQ(close_handle(port), ERR_BAD_HANDLE);
}

// Catches leaked descriptors: handles of a retired message that were never read are
// closed, also when a read took only some of them.
TEST_F(IpcTest, UnreadHandlesAreClosedOnRetire) {
    for (uint32_t taken : {0u, 1u, 2u}) {
        SCOPED_TRACE(taken);
        handle_t s, c;
        pair(1, 64, &s, &c);
        simclient::SharedMemory mem;
        ASSERT_EQ(simclient::share_memory(4096, true, &mem), 0);
        int before = count_fds();
        ASSERT_EQ(simclient::send(c, {1}, {mem.handle, mem.handle}), 1);
        pending_msg_info info{};
        uint32_t ev = 0;
        ASSERT_EQ(simclient::wait_events(s, &ev, 5000), 0);
        ASSERT_EQ(get_msg(s, &info), 0);
        EXPECT_EQ(info.num_handles, 2u);
        EXPECT_GT(count_fds(), before);
        handle_t got[2] = {NO_HANDLE, NO_HANDLE};
        msg_desc desc{0, nullptr, taken, got};
        ASSERT_EQ(read_msg(s, info.msg_id, 0, &desc), 0);
        ASSERT_EQ(retire_msg(s, info.msg_id), 0);
        // What the read took is the reader's to close; nothing else stays open.
        EXPECT_EQ(count_fds(), before + static_cast<int>(taken));
        for (uint32_t i = 0; i < taken; i++) {
            EXPECT_GE(got[i], 0);
            EXPECT_EQ(close_handle(got[i]), 0);
        }
        EXPECT_EQ(count_fds(), before);
        simclient::release(&mem);
        close_handle(s);
        close_handle(c);
    }
}

// Catches a receiver that can map shared memory beyond its size, writably when it was
// shared read-only, or when the sender could still shrink it.
TEST_F(IpcTest, SharedMemoryKeepsItsRightsSizeAndSeal) {
    handle_t s, c;
    pair(1, 64, &s, &c);
    simclient::SharedMemory ro, rw;
    ASSERT_EQ(simclient::share_memory(8192, false, &ro), 0);
    ASSERT_EQ(simclient::share_memory(4096, true, &rw), 0);
    std::memcpy(ro.data, "hello", 5);
    int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(unsealed, 4096), 0);
    handle_t loose = host::memory_handle_from_fd(unsealed, true);
    ASSERT_EQ(simclient::send(c, {0}, {ro.handle, rw.handle, loose}), 1);
    Message m;
    ASSERT_EQ(simclient::receive(s, &m), 0);
    ASSERT_EQ(m.handles.size(), 3u);
    handle_t got_ro = m.handles[0], got_rw = m.handles[1], got_loose = m.handles[2];

    EXPECT_EQ(mmap(nullptr, 8192, MMAP_READ | MMAP_WRITE, got_ro, 0), MMAP_FAILED);
    EXPECT_EQ(mmap(nullptr, 8193, MMAP_READ, got_ro, 0), MMAP_FAILED);
    EXPECT_EQ(mmap(nullptr, 4096, MMAP_READ, got_loose, 0), MMAP_FAILED);
    void *p = mmap(nullptr, 8192, MMAP_READ, got_ro, 0);
    ASSERT_NE(p, MMAP_FAILED);
    EXPECT_EQ(std::memcmp(p, "hello", 5), 0);
    EXPECT_EQ(munmap(p, 4096u), ERR_BAD_ARGS);
    EXPECT_EQ(munmap(p, 8192u), 0);
    void *q = mmap(nullptr, 4096, MMAP_READ | MMAP_WRITE, got_rw, 0);
    ASSERT_NE(q, MMAP_FAILED);
    std::memcpy(q, "back", 4);
    EXPECT_EQ(std::memcmp(rw.data, "back", 4), 0);
    EXPECT_EQ(munmap(q, 4096u), 0);
    EXPECT_EQ(munmap(q, 4096u), ERR_BAD_ARGS);

    for (handle_t h : m.handles) {
        close_handle(h);
    }
    close_handle(loose);
    simclient::release(&ro);
    simclient::release(&rw);
    close_handle(s);
    close_handle(c);
}

// Catches library code run in-process that doesn't act as the client made default.
TEST_F(IpcTest, DefaultClientServesTheGlobalCalls) {
    handle_t port = a_->create_port(name_, 1, 64, PORT_FROM_SECURE_APPS);
    ASSERT_GE(port, 0);
    EXPECT_EQ(connect_port(name_.c_str(), 0), ERR_NOT_INIT);
    b_->make_default();
    handle_t c = connect_port(name_.c_str(), CONNECT_AWAIT_PORT);
    ASSERT_GE(c, 0);
    app_uuid peer{};
    handle_t s = simclient::accept(port, &peer);
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer.bytes[0], 0xb0);
    b_.reset();  // undoes the default
    EXPECT_EQ(connect_port(name_.c_str(), 0), ERR_NOT_INIT);
    close_handle(c);
    close_handle(s);
    close_handle(port);
}

// Catches bad arguments that crash or are taken as success.
TEST_F(IpcTest, BadArgumentsAreRefused) {
    handle_t s, c;
    pair(1, 64, &s, &c);
    EXPECT_EQ(a_->create_port("", 1, 64, PORT_FROM_SECURE_APPS), ERR_BAD_ARGS);
    EXPECT_EQ(a_->create_port(name_ + "x", 0, 64, PORT_FROM_SECURE_APPS), ERR_BAD_ARGS);
    EXPECT_EQ(a_->create_port(name_ + "x", 1, 64, 0), ERR_BAD_ARGS);
    EXPECT_EQ(get_msg(s, nullptr), ERR_BAD_ARGS);
    EXPECT_EQ(send_msg(c, nullptr), ERR_BAD_ARGS);
    iov_entry bad{nullptr, 4};
    msg_desc msg{1, &bad, 0, nullptr};
    EXPECT_EQ(send_msg(c, &msg), ERR_BAD_ARGS);
    handle_t not_memory = s;
    msg_desc with_chan{0, nullptr, 1, &not_memory};
    EXPECT_EQ(send_msg(c, &with_chan), ERR_NOT_SUPPORTED);
    EXPECT_EQ(read_msg(s, 99, 0, &msg), ERR_BAD_ARGS);
    EXPECT_EQ(get_msg(12345, nullptr), ERR_BAD_HANDLE);
    wait_event ev{};
    EXPECT_EQ(wait_handle(s, &ev, -2), ERR_BAD_ARGS);
    close_handle(s);
    close_handle(c);
}

}  // namespace
