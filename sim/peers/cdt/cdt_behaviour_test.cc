// The simulated CDT service's answers, against the flag-query records.
#include "sim/peers/cdt/cdt_behaviour.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::vector<uint8_t> request(uint32_t cmd, uint32_t reserved, uint32_t flag) {
    uint32_t words[3] = {cmd, reserved, flag};
    std::vector<uint8_t> out(sizeof(words));
    memcpy(out.data(), words, sizeof(words));
    return out;
}

// Mirrors a full reply: four 4-byte fields and an 8-byte value make 24 bytes without padding.
struct Reply {
    uint32_t cmd;
    int32_t result;
    uint32_t flag;
    uint32_t pad;
    uint64_t value;
};

// Copies at most 24 bytes, so fields missing from a header-only reply read as 0 and the extra byte
// of a "long" reply is dropped.
Reply decode(const std::vector<uint8_t> &bytes) {
    Reply r = {};
    memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof(r)));
    return r;
}

cdt_peer::Settings settings(const char *json) {
    cdt_peer::Settings s;
    std::string error;
    // ASSERT_TRUE cannot be used in a function that returns a value; after a failed parse the test
    // goes on with default Settings.
    EXPECT_TRUE(cdt_peer::parse_settings(nlohmann::json::parse(json), &s, &error)) << error;
    return s;
}

// Catches a wrong value, echo or reply size for a flag the board lists.
TEST(CdtBehaviour, AnswersBoardFlags) {
    auto s = settings(R"({"flags": {"0": 1, "13": "0x5"}})");
    auto a = cdt_peer::answer_request(s, request(2, 0, 13));
    ASSERT_TRUE(a.reply);
    ASSERT_EQ(a.reply->size(), 24u);
    Reply r = decode(*a.reply);
    EXPECT_EQ(r.cmd, 3u);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.flag, 13u);
    EXPECT_EQ(r.value, 5u);
    // Flag 7 is not listed and the settings give no "unknown_flag_status", so the default -8
    // applies.
    a = cdt_peer::answer_request(s, request(2, 0, 7));
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(a.reply->size(), 8u);
    EXPECT_EQ(decode(*a.reply).result, -8);
}

// Catches a failure mode that answers the wrong shape, or applies to the wrong flag.
TEST(CdtBehaviour, FailureModes) {
    auto s = settings(R"({"flags": {"0": 1, "13": 1},
        "faults": {"13": {"mode": "fail", "status": -17}, "*": {"mode": "wrong_flag"}}})");
    auto a = cdt_peer::answer_request(s, request(2, 0, 13));
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(a.reply->size(), 8u);
    EXPECT_EQ(decode(*a.reply).result, -17);
    // Flag 0 has no fault of its own, so "*" applies and the echo is 0 + 1.
    a = cdt_peer::answer_request(s, request(2, 0, 0));
    EXPECT_EQ(decode(*a.reply).flag, 1u);

    struct Case {
        const char *mode;
        size_t size;  // 0: no reply
        bool close;
        uint32_t cmd;
    };
    // "hang" and "close" both have size 0; only the close column tells them apart. Only
    // "wrong_cmd" expects 2, the request's command without the reply bit.
    const Case cases[] = {
        {"short", 8, false, 3}, {"wrong_cmd", 24, false, 2}, {"long", 25, false, 3},
        {"hang", 0, false, 0},  {"close", 0, true, 0},
    };
    for (const Case &c : cases) {
        // The temporary string lives until the end of this full expression, so the pointer stays
        // valid while settings() parses it.
        auto st = settings(
            (std::string(R"({"flags": {"13": 1}, "faults": {"13": {"mode": ")") + c.mode + "\"}}}")
                .c_str());
        auto ans = cdt_peer::answer_request(st, request(2, 0, 13));
        EXPECT_EQ(ans.close_channel, c.close) << c.mode;
        EXPECT_EQ(ans.reply ? ans.reply->size() : 0u, c.size) << c.mode;
        if (ans.reply) {
            EXPECT_EQ(decode(*ans.reply).cmd, c.cmd) << c.mode;
        }
    }
}

// Catches malformed requests being answered as queries.
TEST(CdtBehaviour, MalformedRequests) {
    auto s = settings(R"({"flags": {"13": 1}})");
    // Command 4 comes back as 4 | 1 = 5, even though it is unknown.
    auto a = cdt_peer::answer_request(s, request(4, 0, 13));
    EXPECT_EQ(decode(*a.reply).cmd, 5u);
    EXPECT_EQ(decode(*a.reply).result, -30);
    a = cdt_peer::answer_request(s, request(2, 1, 13));
    EXPECT_EQ(decode(*a.reply).result, -8);
    // One byte over the 12-byte record; the 4-byte request below falls under the 8-byte minimum.
    // Both close the channel before the command is read.
    a = cdt_peer::answer_request(s, std::vector<uint8_t>(13));
    EXPECT_TRUE(a.close_channel);
    a = cdt_peer::answer_request(s, std::vector<uint8_t>(4));
    EXPECT_TRUE(a.close_channel);
    cdt_peer::Settings bad;
    std::string error;
    // The unknown mode makes parse_mode() throw, which must surface as false and not as an
    // exception.
    EXPECT_FALSE(cdt_peer::parse_settings(
        nlohmann::json::parse(R"({"faults": {"1": {"mode": "x"}}})"), &bad, &error));
}

}  // namespace
