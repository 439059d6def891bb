// The chip call's framing and the proxy's exchange, against a chip port the test plays in
// the in-process fake kernel (a wait there fails at once, so a missing reply costs no time).
#include "base/lib/qrv/client.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/lib/qrv/mirrak_proxy.h"
#include "platform/vipc/fake_kernel.h"
#include "tests/common/bytes.h"
#include "tests/qrv/qrv_port_fake.h"

namespace fk = fake_kernel;

namespace {

using velka_test::Bytes;
using velka_test::concat;
using velka_test::u32s;

using qrv_test::reply_msg;

class QrvPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        chip_.serve();
        chan_ = connect_port(QRV_PORT, CONNECT_AWAIT_PORT);
        ASSERT_GE(chan_, 0);
    }
    void script(std::vector<std::optional<Bytes>> replies) {
        chip_.script(std::move(replies));
    }
    qrv_test::FakeChipPort chip_;
    handle_t chan_ = NO_HANDLE;
    std::vector<Bytes> &requests_ = chip_.requests;
    handle_t &server_ = chip_.server;
};

struct CallCase {
    const char *what;
    uint32_t capacity;
    std::optional<Bytes> reply;  // none: the chip never answers
    int result;
    uint32_t len_out;     // *reply_len after the call (the capacity when untouched)
    uint32_t status_out;  // *call_status after the call (0xabc when untouched)
    const char *log;      // a text the "qrv-client" line shows, or "" for no line
};

const CallCase kCallCases[] = {
    {"header only, app status 9", 16, u32s({0, 0, 9}), 0, 0, 9, ""},
    {"failure reply of 8 bytes", 16, u32s({0, 7}), 7, 16, 0xabc, "server returned: (7)"},
    {"8 bytes with transport 0", 16, u32s({0, 0}), -1, 16, 0xabc, "malformed reply from server"},
    {"11 bytes with transport 0", 16, Bytes(11, 0), -1, 16, 0xabc, "malformed reply from server"},
    {"transport status before length", 16, reply_msg(5, 0, {1, 2}), 5, 16, 0xabc,
     "server returned: (5)"},
    {"negative transport status", 16, u32s({0, (uint32_t)-20, 0}), -20, 16, 0xabc,
     "server returned: (-20)"},
    {"reply of 12 + capacity", 16, reply_msg(0, 0, Bytes(16, 0x5a)), 0, 16, 0, ""},
    {"payload shorter than capacity", 16, reply_msg(0, 3, {1, 2, 3, 4, 5}), 0, 5, 3, ""},
    {"reply of 13 + capacity", 16, reply_msg(0, 0, Bytes(17, 0)), -32, 16, 0xabc,
     "Failed (-32) read reply"},
    {"reply shorter than 8", 16, Bytes(7, 0), -32, 16, 0xabc, "Failed (-32) read reply"},
    {"empty reply", 16, Bytes(), -32, 16, 0xabc, "Failed (-32) read reply"},
    {"no reply buffer, header only", 0, u32s({0, 0, 4}), 0, 0, 4, ""},
    {"no reply buffer, payload", 0, reply_msg(0, 0, {1}), -32, 0, 0xabc, "Failed (-32) read reply"},
    // 12 + capacity overflows 32 bits: the limit must still admit this reply.
    {"capacity near 2^32", 0xfffffff8u, reply_msg(0, 1, {1, 2, 3, 4, 5}), 0, 5, 1, ""},
    {"no answer", 16, std::nullopt, ERR_NO_MSG, 16, 0xabc, "Failed (-6) read reply"},
};

// Catches a reply taken outside 8..12 + capacity, a failure that writes the out-values, a
// refused message left on the channel, and a wrong or missing log line.
TEST_F(QrvPortTest, ReplyTable) {
    for (const CallCase &c : kCallCases) {
        SCOPED_TRACE(c.what);
        script({c.reply});
        uint8_t buf[16] = {};
        uint32_t len = c.capacity;
        uint32_t status = 0xabc;
        testing::internal::CaptureStderr();
        int rc = qrv_call(chan_, 2, 7, nullptr, 0, c.capacity ? buf : nullptr, &len, &status);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(len, c.len_out);
        EXPECT_EQ(status, c.status_out);
        EXPECT_EQ(fk::queued(chan_), 0u) << "the reply stays on the channel";
        if (*c.log == 0) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(log.rfind("qrv-client: ", 0), 0u) << log;
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (c.reply && c.result == 0 && c.len_out > 0) {
            EXPECT_EQ(Bytes(buf, buf + len), Bytes(c.reply->begin() + 12, c.reply->end()));
        }
    }
}

// Catches app numbers sent unmasked, a wrong capacity word, and a payload sent apart from
// its header.
TEST_F(QrvPortTest, RequestFraming) {
    script({u32s({0, 0, 0}), u32s({0, 0, 0})});
    uint8_t buf[1];
    uint32_t len = 0, status = 0;
    ASSERT_EQ(qrv_call(chan_, 0x102, 0x1234, nullptr, 0, nullptr, &len, &status), 0);
    len = 640;
    const uint8_t payload[] = {0x0a, 0x01, 0xff};
    testing::internal::CaptureStderr();
    (void)qrv_call(chan_, 1, 0, payload, sizeof(payload), buf, &len, &status);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0], u32s({0, 2, 0x1234, 0}));
    EXPECT_EQ(requests_[1], concat(u32s({0, 1, 0, 640}), {0x0a, 0x01, 0xff}));
}

// Catches a late reply taken as the next call's own: the first call times out, the chip
// then answers it with app status 9, and the second call must see only its own answer.
TEST_F(QrvPortTest, LateReplyIsNotTakenByTheNextCall) {
    script({std::nullopt, reply_msg(0, 0, {0x18, 0x01})});
    uint8_t buf[16] = {};
    uint32_t len = sizeof(buf), status = 0xabc;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrv_call(chan_, 1, 0, nullptr, 0, buf, &len, &status), ERR_NO_MSG);
    (void)testing::internal::GetCapturedStderr();
    fk::reply(server_, reply_msg(0, 9, {0x08, 0x05}));
    fk::reply(server_, reply_msg(0, 8, {}));  // and a stray second one

    len = sizeof(buf);
    EXPECT_EQ(qrv_call(chan_, 2, 25, nullptr, 0, buf, &len, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x18, 0x01}));
    EXPECT_EQ(fk::queued(chan_), 0u);
}

// Catches a send failure that is not reported as the call's own status.
TEST_F(QrvPortTest, SendFailure) {
    script({u32s({0, 0, 0})});
    uint32_t len = 0, status = 0;
    ASSERT_EQ(qrv_call(chan_, 1, 0, nullptr, 0, nullptr, &len, &status), 0);
    fk::close(server_);  // the chip side goes away
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrv_call(chan_, 1, 0, nullptr, 0, nullptr, &len, &status), ERR_CHANNEL_CLOSED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("qrv-client: ", 0), 0u) << log;
    EXPECT_NE(log.find("Failed (-15) send request"), std::string::npos) << log;
}

// ---- MirrakProxy ----

class ProxyTest : public QrvPortTest {
protected:
    void SetUp() override {
        QrvPortTest::SetUp();
        proxy_.Connect();
        ASSERT_TRUE(proxy_.IsConnected());
    }
    MirrakProxy proxy_;
};

// Catches a capacity taken from anywhere but the caller's length, a reply length not cut
// to the payload, and an exchange without buffer that announces a capacity.
TEST_F(ProxyTest, ExchangeCapacityAndLength) {
    script({reply_msg(0, 0, {1, 2, 3, 4, 5}), reply_msg(0, 6, {})});
    uint8_t buf[640] = {};
    uint32_t len = sizeof(buf);
    EXPECT_EQ(proxy_.Exchange(1, 0, nullptr, 0, buf, &len), 0u);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(proxy_.Exchange(2, 25, nullptr, 0, nullptr, nullptr), 6u);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0], u32s({0, 1, 0, 640}));
    EXPECT_EQ(requests_[1], u32s({0, 2, 25, 0}));
}

// Catches a failed call passed through as something other than status 4, a channel
// dropped after a failure, and the log line missing its tag or qrv_call's result.
TEST_F(ProxyTest, EveryCallFailureIsLinkFailed) {
    const std::optional<Bytes> failures[] = {
        std::nullopt, Bytes(7, 0), u32s({0, 9}), u32s({0, 0}), reply_msg(0, 0, {1}),
    };
    for (const auto &f : failures) {
        script({f});
        testing::internal::CaptureStderr();
        EXPECT_EQ(proxy_.Exchange(2, 25, nullptr, 0, nullptr, nullptr), QRV_STATUS_LINK_FAILED);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("MirrakProxy: "), std::string::npos) << log;
        EXPECT_NE(log.find("qrv_call failed: "), std::string::npos) << log;
        EXPECT_TRUE(proxy_.IsConnected());
    }
    // An app that reports 3, 4 or 5 itself reads the same as the link's own.
    script({u32s({0, 0, 5})});
    EXPECT_EQ(proxy_.Exchange(2, 25, nullptr, 0, nullptr, nullptr), 5u);
}

// Catches a late reply taken as a later call's answer: the chip answers the call that got no
// reply only once the next request has gone out, then answers that one with app status 6.
// Also catches a channel that the chip closed being replaced: only the no-reply case opens
// a new one.
TEST_F(ProxyTest, LateReplyDiesWithTheChannelOfItsCall) {
    std::vector<handle_t> ends;  // the chip's end of the channel, per request
    fk::serve(QRV_PORT, {[&](handle_t srv, const fk::Bytes &) {
                  ends.push_back(srv);
                  if (ends.size() == 2) {
                      fk::reply(ends[0], reply_msg(0, 0, {}));
                      fk::reply(srv, reply_msg(0, 6, {}));
                  }
              }});
    testing::internal::CaptureStderr();
    EXPECT_EQ(proxy_.Exchange(1, 0, nullptr, 0, nullptr, nullptr), QRV_STATUS_LINK_FAILED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("qrv_call failed: -6"), std::string::npos) << log;
    EXPECT_NE(log.find("MirrakProxy: "), std::string::npos) << log;
    EXPECT_NE(log.find("No reply within the wait; opening a new channel"), std::string::npos)
        << log;
    EXPECT_TRUE(proxy_.IsConnected());

    EXPECT_EQ(proxy_.Exchange(2, 25, nullptr, 0, nullptr, nullptr), 6u);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_NE(ends[1], ends[0]);

    fk::close(ends[1]);  // the chip closes the channel: every later call fails on it
    testing::internal::CaptureStderr();
    for (int call = 0; call < 2; call++) {
        EXPECT_EQ(proxy_.Exchange(1, 0, nullptr, 0, nullptr, nullptr), QRV_STATUS_LINK_FAILED);
    }
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("opening a new channel"), std::string::npos) << log;
    EXPECT_EQ(ends.size(), 2u);
}

// Catches an oversized request that reaches qrv_call (its length would be cut to 32 bits).
TEST_F(ProxyTest, RequestOf4GiBIsTooLarge) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(proxy_.Exchange(2, 25, nullptr, (size_t)UINT32_MAX + 1, nullptr, nullptr),
              QRV_STATUS_TOO_LARGE);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("MirrakProxy: "), std::string::npos);
    EXPECT_NE(log.find("Message too large"), std::string::npos) << log;
    EXPECT_TRUE(requests_.empty());
}

// Catches a proxy that sends without a channel or retries the connection by itself.
TEST(MirrakProxyUnconnected, ConnectFailureIsLoggedOnceAndExchangesFail) {
    fk::reset();
    MirrakProxy proxy;
    testing::internal::CaptureStderr();
    proxy.Connect();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("MirrakProxy: "), std::string::npos);
    EXPECT_NE(log.find("Failed to open QRV Proxy: -4"), std::string::npos) << log;
    EXPECT_FALSE(proxy.IsConnected());

    fk::serve(QRV_PORT, {[](handle_t, const fk::Bytes &) { ADD_FAILURE() << "sent"; }});
    testing::internal::CaptureStderr();
    EXPECT_EQ(proxy.Exchange(1, 0, nullptr, 0, nullptr, nullptr), QRV_STATUS_LINK_FAILED);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Proxy not open"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to open"), std::string::npos);
}

}  // namespace
