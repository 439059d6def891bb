// The hwrng peer's answers per failure mode and its settings parser.
#include "sim/peers/hwrng/hwrng_behaviour.h"

#include <gtest/gtest.h>

#include <numeric>

namespace hwrng_peer {
namespace {

// Parses settings that the test expects to be good; a refusal fails the test with the parser's
// message, but the test runs on with what s holds.
Settings settings_from(const char *text) {
    Settings s;
    std::string error;
    EXPECT_TRUE(parse_settings(nlohmann::json::parse(text), &s, &error)) << error;
    return s;
}

size_t total(const Answer &a) {
    return std::accumulate(a.replies.begin(), a.replies.end(), size_t{0},
                           [](size_t n, const std::vector<uint8_t> &r) { return n + r.size(); });
}

struct ModeCase {
    const char *settings;
    uint32_t count;
    size_t bytes;
    size_t replies;
    bool close;
    bool hang;
};

// Each mode answers as the board asks: a mode that replied whole when told to fail (or
// the reverse) would let the clients' failure paths go untested.
TEST(HwrngBehaviour, AnswersPerMode) {
    // With chunk 10, 34 bytes make four messages. A short_bytes of 40 exceeds the count and still
    // gives 33, one below it. A count of 0 gives no reply and leaves the channel open, while one
    // above kMaxRequest closes it.
    const ModeCase cases[] = {
        {R"({})", 34, 34, 1, false, false},
        {R"({"chunk": 10})", 34, 34, 4, false, false},
        {R"({"mode": "refuse"})", 34, 0, 0, true, false},
        {R"({"mode": "short"})", 34, 17, 1, true, false},
        {R"({"mode": "short", "short_bytes": 40})", 34, 33, 1, true, false},
        {R"({"mode": "oversize"})", 34, 35, 1, false, false},
        {R"({"mode": "hang"})", 34, 0, 0, false, true},
        {R"({})", kMaxRequest + 1, 0, 0, true, false},
        {R"({})", 0, 0, 0, false, false},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " count " + std::to_string(c.count));
        Settings s = settings_from(c.settings);
        ByteSource source(s);
        Answer a = answer_request(s, source, c.count);
        EXPECT_EQ(total(a), c.bytes);
        EXPECT_EQ(a.replies.size(), c.replies);
        EXPECT_EQ(a.close_channel, c.close);
        EXPECT_EQ(a.hang, c.hang);
    }
}

// A seed gives the same bytes every boot, a pattern repeats across replies.
TEST(HwrngBehaviour, SeedAndPatternAreDeterministic) {
    Settings seeded = settings_from(R"({"seed": 42})");
    // Two sources from one seed, since a single source would go on to its next 64 bytes on the
    // second call.
    ByteSource a(seeded);
    ByteSource b(seeded);
    EXPECT_EQ(answer_request(seeded, a, 64).replies, answer_request(seeded, b, 64).replies);
    Settings other = settings_from(R"({"seed": 43})");
    ByteSource c(other);
    // a and b have already moved on by 64 bytes, so the comparison with seed 43 needs a source
    // still at its start.
    ByteSource d(seeded);
    EXPECT_NE(answer_request(other, c, 64).replies, answer_request(seeded, d, 64).replies);

    // The seed is set too, so this also shows that the pattern wins.
    Settings patterned = settings_from(R"({"pattern_hex": "00ab01", "seed": 1})");
    ByteSource p(patterned);
    EXPECT_EQ(answer_request(patterned, p, 4).replies[0], (std::vector<uint8_t>{0, 0xab, 1, 0}));
    // The first request ended one byte into the pattern's second round, so this one starts at its
    // second byte, ab.
    EXPECT_EQ(answer_request(patterned, p, 2).replies[0], (std::vector<uint8_t>{0xab, 1}));
}

TEST(HwrngBehaviour, RejectsBadSettings) {
    // Each text breaks one rule: abc has an odd number of digits, and 5000 is above the chunk
    // limit of 4096.
    const char *bad[] = {
        R"({"mode": "sometimes"})",
        R"({"seed": -1})",
        R"({"pattern_hex": "abc"})",
        R"({"pattern_hex": ""})",
        R"({"chunk": 0})",
        R"({"chunk": 5000})",
        R"([1, 2])",
        R"({"short_bytes": "x"})",
    };
    for (const char *text : bad) {
        Settings s;
        std::string error;
        EXPECT_FALSE(parse_settings(nlohmann::json::parse(text), &s, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace hwrng_peer
