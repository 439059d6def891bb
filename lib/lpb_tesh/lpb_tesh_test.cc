// The anchor-core client against a port the test answers itself (in-process fake kernel).
#include "lib/lpb_tesh/lpb_tesh.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vipc/fake_kernel.h"

namespace fk = fake_kernel;

namespace {

fk::Bytes reply(int32_t status, const fk::Bytes &payload) {
    fk::Bytes out(8, 0);
    memcpy(out.data() + 4, &status, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

fk::Bytes versions_reply(int32_t status, uint32_t running, uint32_t committed, size_t len = 24) {
    fk::Bytes p(16, 0);
    memcpy(p.data(), &running, 4);
    memcpy(p.data() + 4, &committed, 4);
    fk::Bytes out = reply(status, p);
    out.resize(len, 0);
    return out;
}

class LpbTeshTest : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        // Forget a channel an earlier test left: with no port, the client ends up without one.
        testing::internal::CaptureStderr();
        (void)lpb_tesh_get_version(true);
        (void)testing::internal::GetCapturedStderr();
    }
    // Answers each request with the next scripted reply and records the requests.
    void script(std::vector<fk::Bytes> replies) {
        replies_ = std::move(replies);
        fk::serve(LPB_TESH_PORT, {[this](handle_t srv, const fk::Bytes &req) {
                      requests_.push_back(req);
                      if (next_ < replies_.size()) {
                          fk::reply(srv, replies_[next_++]);
                      }
                  }});
    }
    std::vector<fk::Bytes> replies_;
    std::vector<fk::Bytes> requests_;
    size_t next_ = 0;
};

// Catches parts sent out of order or as separate messages, and a wrong payload length.
TEST_F(LpbTeshTest, CallSendsPartsAsOneMessage) {
    script({reply(0, {9, 8, 7})});
    uint8_t a[] = {1, 2}, b[] = {3}, c[] = {4, 5};
    uint8_t payload[8] = {};
    size_t len = 0;
    EXPECT_EQ(lpb_tesh_call(a, 2, b, 1, c, 2, payload, sizeof(payload), &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(payload[0], 9);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], (fk::Bytes{1, 2, 3, 4, 5}));
}

// Catches a transport failure that keeps the broken channel, or a bad reply copied out.
TEST_F(LpbTeshTest, BadReplyLengthsDropTheChannel) {
    // A 7-byte reply, then a payload longer than the capacity; each followed by a good one.
    script({fk::Bytes(7, 0), reply(0, {1, 2, 3, 4}), reply(0, fk::Bytes(5, 1)),
            reply(0, {1, 2, 3, 4})});
    for (int round = 0; round < 2; round++) {
        uint8_t payload[4] = {0xee, 0xee, 0xee, 0xee};
        size_t len = 99;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lpb_tesh_call("x", 1, nullptr, 0, nullptr, 0, payload, 4, &len), -32);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("lpb-tesh-client: "), std::string::npos);
        EXPECT_NE(log.find("failed (-32) read reply"), std::string::npos) << log;
        EXPECT_EQ(len, 99u);
        EXPECT_EQ(payload[0], 0xee);
        EXPECT_EQ(fk::open_handle_count(), 0) << "broken channel kept";
        // The next call opens a new channel and succeeds.
        EXPECT_EQ(lpb_tesh_call("x", 1, nullptr, 0, nullptr, 0, payload, 4, &len), 0);
        EXPECT_EQ(len, 4u);
    }
}

// Catches a reported failure that closes the channel, or that is not passed on.
TEST_F(LpbTeshTest, StatusIsReturnedAndChannelKept) {
    script({reply(-5, {}), reply(7, {1})});
    uint8_t payload[4];
    size_t len = 0;
    EXPECT_EQ(lpb_tesh_call("x", 1, nullptr, 0, nullptr, 0, payload, 4, &len), -5);
    EXPECT_EQ(lpb_tesh_call("x", 1, nullptr, 0, nullptr, 0, payload, 4, &len), 7);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(fk::open_handle_count(), 2);  // one channel, both ends
}

// Catches versions taken from the wrong offset, from a reply of the wrong length, or from
// a reply that reports a failure (a positive status included).
TEST_F(LpbTeshTest, GetVersionChecks) {
    script({versions_reply(0, 7, 5), versions_reply(0, 7, 5), versions_reply(0, 7, 5, 23),
            versions_reply(0, 7, 5, 25), versions_reply(-5, 7, 5), versions_reply(3, 7, 5)});
    testing::internal::CaptureStderr();
    EXPECT_EQ(lpb_tesh_get_version(true), 5);
    EXPECT_EQ(lpb_tesh_get_version(false), 7);
    EXPECT_EQ(lpb_tesh_get_version(true), -32);
    EXPECT_EQ(lpb_tesh_get_version(true), -32);
    EXPECT_EQ(lpb_tesh_get_version(true), -5);
    EXPECT_EQ(lpb_tesh_get_version(true), ERR_INVALID);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed (-32) read reply"), std::string::npos) << log;
    ASSERT_EQ(requests_.size(), 6u);
    EXPECT_EQ(requests_[0], (fk::Bytes{5, 0, 0, 0}));
}

// Catches a failed connection that is remembered instead of retried.
TEST_F(LpbTeshTest, UnreachablePortIsRetriedOnTheNextCall) {
    testing::internal::CaptureStderr();
    EXPECT_LT(lpb_tesh_get_version(false), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("to connect to com.corvale.velka.lpb.tesh"), std::string::npos) << log;
    script({versions_reply(0, 3, 2)});
    EXPECT_EQ(lpb_tesh_get_version(false), 3);
}

}  // namespace
