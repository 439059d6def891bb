// Board files: what velka-sim refuses before it starts anything.
#include <gtest/gtest.h>

#include "sim/kernel/board.h"

namespace {

nlohmann::json good_board() {
    return nlohmann::json::parse(R"({
      "name": "b",
      "identities": {"p": {"uuid": "00112233445566778899aabbccddeeff", "kind": "secure"},
                     "c": {"uuid": "ffeeddccbbaa99887766554433221100", "kind": "normal"}},
      "clients": ["c"],
      "programs": [{"name": "p", "identity": "p",
                    "regions": {"0x14": {"size": 4096, "zero": true}}}],
      "faults": {"ports": {"x": {"connect_status": -16}}, "regions": {"p:0x14": "map_fail"}}
    })");
}

// Catches a board parser that accepts what it can't run, or misreads what it can.
TEST(BoardTest, ParsesAndRefuses) {
    sim::Board b;
    std::string error;
    ASSERT_TRUE(sim::parse_board(good_board(), "/base", "/bin", &b, &error)) << error;
    EXPECT_EQ(b.programs[0].binary, "/bin/p");
    EXPECT_TRUE(b.identities["c"].normal_world);
    EXPECT_EQ(b.identities["p"].uuid.bytes[15], 0xff);
    EXPECT_EQ(b.connect_faults["x"], -16);
    EXPECT_EQ(b.map_faults.count("p:20"), 1u);

    struct Case {
        const char *pointer;  // JSON pointer of the field to change
        nlohmann::json value;
        const char *why;
    };
    const Case cases[] = {
        {"/name", "../x", "name with a path"},
        {"/identities/p/uuid", "0011", "short uuid"},
        {"/identities/p/kind", "root", "unknown kind"},
        {"/clients/0", "nobody", "client without identity"},
        {"/programs/0/identity", "ghost", "unknown program identity"},
        {"/programs/0/name", "a/b", "program name with a slash"},
        {"/programs/0/regions/0x14", {{"size", 4096}}, "region without a kind"},
        {"/programs/0/regions/0x14", {{"size", 0}, {"zero", true}}, "empty region"},
        {"/faults/ports/x/connect_status", 3, "positive connect status"},
        {"/faults/regions/p:0x14", "explode", "unknown region fault"},
        {"/programs", "all", "programs not a list"},
        {"/programs/0/regions/0x14", {{"size", 4096}, {"hex", "0g"}}, "bad hex"},
        {"/programs/0/regions/0x14", {{"size", 1}, {"hex", "0102"}}, "hex beyond the size"},
        {"/programs/0/regions/0x14", {{"size", 4096}, {"file", 7}}, "file not a path"},
    };
    for (const Case &k : cases) {
        nlohmann::json j = good_board();
        j[nlohmann::json::json_pointer(k.pointer)] = k.value;
        EXPECT_FALSE(sim::parse_board(j, "/base", "/bin", &b, &error)) << k.why;
    }
    nlohmann::json twice = good_board();
    twice["programs"].push_back(twice["programs"][0]);
    EXPECT_FALSE(sim::parse_board(twice, "/base", "/bin", &b, &error));
}

// Catches region numbers read in the wrong base or with trailing junk.
TEST(BoardTest, RegionNumbers) {
    uint32_t n = 0;
    EXPECT_TRUE(sim::parse_region_number("0x1a", &n));
    EXPECT_EQ(n, 26u);
    EXPECT_TRUE(sim::parse_region_number("24", &n));
    EXPECT_EQ(n, 24u);
    EXPECT_TRUE(sim::parse_region_number("010", &n));
    EXPECT_EQ(n, 10u);
    EXPECT_FALSE(sim::parse_region_number("24x", &n));
    EXPECT_FALSE(sim::parse_region_number("-1", &n));
    EXPECT_FALSE(sim::parse_region_number(" 1", &n));
    EXPECT_FALSE(sim::parse_region_number("", &n));
    EXPECT_FALSE(sim::parse_region_number("0x100000000", &n));
}

}  // namespace
