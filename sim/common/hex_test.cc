#include "sim/common/hex.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Catches a parser that takes half of a bad pair ("0g" as 0x00), drops an odd last digit,
// or leaves a partial result behind on failure.
TEST(Hex, FromHexTakesWholePairsOfDigitsOnly) {
    struct Case {
        const char *text;
        bool ok;
        Bytes bytes;
    };
    const Case cases[] = {
        {"", true, {}},
        {"00ab7F", true, {0x00, 0xab, 0x7f}},
        {"DEADbeef", true, {0xde, 0xad, 0xbe, 0xef}},
        {"abc", false, {}},
        {"0g", false, {}},
        {"g0", false, {}},
        {"12 4", false, {}},
        {"0x12", false, {}},
    };
    for (const Case &c : cases) {
        Bytes out = {0x55};
        EXPECT_EQ(sim::from_hex(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.bytes : Bytes{0x55}) << c.text;
    }
}

// Catches upper-case digits or a lost leading zero nibble.
TEST(Hex, ToHexRoundTrips) {
    Bytes all(256);
    for (size_t i = 0; i < all.size(); i++) {
        all[i] = static_cast<uint8_t>(i);
    }
    std::string text = sim::to_hex(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 4), "feff");
    Bytes back;
    ASSERT_TRUE(sim::from_hex(text, &back));
    EXPECT_EQ(back, all);
}

}  // namespace
