// The runtime's service clients (hwrng_read_bytes, smc_read_response) against scripted
// services of the in-process fake kernel.
#include <velka/hwrng.h>
#include <velka/smc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/vipc/fake_kernel.h"

namespace fk = fake_kernel;

namespace {

constexpr char kHwrng[] = "com.corvale.velka.hwrng";

uint32_t request_count(const fk::Bytes &request) {
    uint32_t count = 0;
    if (request.size() == sizeof(count)) {
        std::memcpy(&count, request.data(), sizeof(count));
    }
    return count;
}

fk::Bytes pattern(size_t n, uint8_t start) {
    fk::Bytes out(n);
    for (size_t i = 0; i < n; i++) {
        out[i] = static_cast<uint8_t>(start + i);
    }
    return out;
}

class HwrngTest : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
    }
    std::vector<uint32_t> requests_;
};

// The count asked for is the length, and replies split in pieces fill the buffer in order.
TEST_F(HwrngTest, CollectsRepliesUntilTheCountIsMet) {
    fk::serve(kHwrng, {[this](handle_t srv, const fk::Bytes &req) {
                  uint32_t count = request_count(req);
                  requests_.push_back(count);
                  uint8_t next = 0;
                  for (uint32_t left = count; left > 0;) {
                      uint32_t n = left < 5 ? left : 5;
                      fk::reply(srv, pattern(n, next));
                      next = static_cast<uint8_t>(next + n);
                      left -= n;
                  }
              }});
    uint8_t buf[34 + 2];
    std::memset(buf, 0xee, sizeof(buf));
    ASSERT_EQ(hwrng_read_bytes(buf, 34), 0);
    EXPECT_EQ(requests_, std::vector<uint32_t>{34});
    fk::Bytes expected = pattern(34, 0);
    EXPECT_EQ(std::memcmp(buf, expected.data(), 34), 0);
    EXPECT_EQ(buf[34], 0xee);
    EXPECT_EQ(fk::open_handle_count(), 0);  // the channel is closed again
}

struct HwrngFailure {
    const char *what;
    std::function<void(handle_t srv, uint32_t count)> answer;
    int expected;
};

// Every way the service can fail is a negative status and never writes past the buffer.
TEST_F(HwrngTest, FailuresAreStatuses) {
    const std::vector<HwrngFailure> cases = {
        {"refuses: closes the channel", [](handle_t srv, uint32_t) { fk::close(srv); },
         ERR_CHANNEL_CLOSED},
        {"too long a reply",
         [](handle_t srv, uint32_t count) { fk::reply(srv, pattern(count + 1, 0)); }, ERR_BAD_LEN},
        {"second reply overshoots",
         [](handle_t srv, uint32_t count) {
             fk::reply(srv, pattern(count - 1, 0));
             fk::reply(srv, pattern(2, 0));
         },
         ERR_BAD_LEN},
        {"empty reply", [](handle_t srv, uint32_t) { fk::reply(srv, {}); }, ERR_BAD_LEN},
        // The fake's wait fails where the real one would wait for ever.
        {"short reply then silence",
         [](handle_t srv, uint32_t count) { fk::reply(srv, pattern(count / 2, 0)); },
         ERR_TIME_LIMIT},
    };
    for (const HwrngFailure &c : cases) {
        SCOPED_TRACE(c.what);
        fk::reset();
        auto answer = c.answer;
        fk::serve(kHwrng, {[answer](handle_t srv, const fk::Bytes &req) {
                      answer(srv, request_count(req));
                  }});
        uint8_t buf[16 + 4];
        std::memset(buf, 0xee, sizeof(buf));
        EXPECT_EQ(hwrng_read_bytes(buf, 16), c.expected);
        for (size_t i = 16; i < sizeof(buf); i++) {
            EXPECT_EQ(buf[i], 0xee);
        }
    }
}

TEST_F(HwrngTest, NoServiceAndEmptyReads) {
    uint8_t buf[4];
    EXPECT_EQ(hwrng_read_bytes(buf, 0), 0);
    EXPECT_LT(hwrng_read_bytes(buf, sizeof(buf)), 0);
    EXPECT_EQ(hwrng_read_bytes(nullptr, 4), ERR_BAD_ARGS);
}

fk::Bytes smc_reply(uint64_t r0, int32_t status, size_t size = 36) {
    fk::Bytes out(size);
    uint64_t regs[4] = {r0, 2, 3, 4};
    std::memcpy(out.data(), regs, std::min(size, sizeof(regs)));
    if (size >= 36) {
        std::memcpy(out.data() + 32, &status, sizeof(status));
    }
    return out;
}

struct SmcCase {
    const char *what;
    std::function<void(handle_t srv)> answer;
    int expected;
};

// The reply's size and status decide the result; a wrong size never counts as success.
TEST(SmcReadResponse, SizeAndStatus) {
    const std::vector<SmcCase> cases = {
        {"success", [](handle_t srv) { fk::reply(srv, smc_reply(0, 0)); }, 32},
        {"success keeps r0", [](handle_t srv) { fk::reply(srv, smc_reply(5, 0)); }, 32},
        {"service status", [](handle_t srv) { fk::reply(srv, smc_reply(0, 9)); }, 9},
        {"negative service status", [](handle_t srv) { fk::reply(srv, smc_reply(0, -7)); }, -7},
        {"registers only", [](handle_t srv) { fk::reply(srv, smc_reply(0, 0, 32)); }, ERR_BAD_LEN},
        {"too long", [](handle_t srv) { fk::reply(srv, smc_reply(0, 0, 40)); }, ERR_BAD_LEN},
        {"hang-up", [](handle_t srv) { fk::close(srv); }, ERR_CHANNEL_CLOSED},
    };
    for (const SmcCase &c : cases) {
        SCOPED_TRACE(c.what);
        fk::reset();
        auto answer = c.answer;
        fk::serve(SMC_PORT, {[answer](handle_t srv, const fk::Bytes &) { answer(srv); }});
        handle_t chan = connect_port(SMC_PORT, CONNECT_AWAIT_PORT);
        ASSERT_GE(chan, 0);
        smc_msg req = {{0x82002010, 0, 14, 1}};
        iov_entry iov = {&req, sizeof(req)};
        msg_desc msg = {1, &iov, 0, nullptr};
        ASSERT_EQ(send_msg(chan, &msg), 32);
        smc_msg out = {};
        EXPECT_EQ(smc_read_response(chan, &out), c.expected);
        if (c.expected == 32) {
            EXPECT_EQ(out.params[0], c.what == std::string("success") ? 0u : 5u);
            EXPECT_EQ(out.params[1], 2u);
            EXPECT_EQ(out.params[3], 4u);
        }
        EXPECT_EQ(fk::queued(chan), 0u);
    }
}

}  // namespace
