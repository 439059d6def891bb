// Protection register programming and the LDFW switch: the exact register sequence of each
// block, read-back failures, the LDFW call pattern by the slot's state bit, and LDFW and SMC
// failures reaching the client unchanged (irisgate_fixture.h).
#include "app/irisgate/plat/qv/plat.h"

#include <gtest/gtest.h>

#include "tests/irisgate/irisgate_fixture.h"

namespace irisgate_test {
namespace {

constexpr uint32_t EN = CAM_PROT_OP_ENABLE;
constexpr uint32_t DIS = CAM_PROT_OP_DISABLE;
constexpr uint32_t WSTART = 0x40000000;
constexpr uint32_t WEND = 0xffffffff;

// CSI channel k's window registers.
uint32_t csi_we(uint32_t k) {
    return k * 0x1000 + 0x534;
}
uint32_t csi_start(uint32_t k) {
    return k * 0x1000 + 0x538;
}
uint32_t csi_end(uint32_t k) {
    return k * 0x1000 + 0x53c;
}

Accesses csi_windows(uint32_t start, uint32_t end) {
    Accesses out;
    for (uint32_t k = 1; k <= 10; k++) {
        out = cat({out, wv(csi_start(k), start), wv(csi_end(k), end)});
    }
    return out;
}

Accesses csi_window_enables(uint32_t value) {
    Accesses out;
    for (uint32_t k = 1; k <= 10; k++) {
        out = cat({out, wv(csi_we(k), value)});
    }
    return out;
}

// A per-seq group's window being programmed (enable) or cleared (disable).
Accesses window_set(uint32_t base) {
    return cat({wv(base + 0x28, WSTART), wv(base + 0x2c, WEND), wv(base + 0x24, 1)});
}
Accesses window_clear(uint32_t base) {
    return cat({wv(base + 0x28, 0), wv(base + 0x2c, 0), wv(base + 0x24, 0)});
}

struct SequenceCase {
    const char *what;
    uint32_t ip_id;
    uint32_t seq_id;
    uint32_t op;
    const char *block;
    std::map<uint32_t, uint32_t> preset;  // register values before the request
    Accesses accesses;
    std::vector<SmcCall> calls;
};

// A wrong offset, value or order of any register write, a missing read-back, a window
// changed when it should be left alone, or a wrong LDFW call fails here. The slot starts
// unprotected, so LDFW sees a disable as enable-then-disable.
TEST_F(IrisgateTest, EachBlockWritesItsSequence) {
    const std::vector<SequenceCase> cases = {
        {"CSIS enable seq 0",
         1,
         0,
         EN,
         "CSI",
         {},
         cat({wv(0x80, 0), wv(0x80, 0), csi_windows(WSTART, WEND), csi_window_enables(1)}),
         {ldfw(14, true)}},
        {"CSIS disable seq 3",
         1,
         3,
         DIS,
         "CSI",
         {},
         cat({wv(0x80, 1), wv(0x8c, 1), csi_window_enables(0), csi_windows(0, 0)}),
         {ldfw(14, true), ldfw(14, false)}},
        {"PDP disable seq 2",
         2,
         2,
         DIS,
         "PDP",
         {},
         cat({wv(0x230, 0), wv(0x10230, 0), wv(0x20230, 0)}),
         {}},
        {"PDP enable seq 6",
         2,
         6,
         EN,
         "PDP",
         {},
         cat({wv(0x230, 1), wv(0x10230, 1), wv(0x20230, 1)}),
         {}},
        {"VRA disable", 10, 0, DIS, "VRA", {}, wv(0x9930, 0), {}},
        {"TNR enable", 5, 1, EN, "TNR", {}, wv(0x1c0, 1), {}},
        {"TNR_ALIGN enable", 13, 7, EN, "TNR_ALIGN", {}, wv(0xb0, 1), {}},
        {"DNS enable seq 5, window off",
         8,
         5,
         EN,
         "DNS",
         {},
         cat({wv(0xb24, 0), rd(0xb34, 0), wv(0xb38, WSTART), wv(0xb3c, WEND), wv(0xb34, 1)}),
         {ldfw(20, true)}},
        {"DNS disable seq 5, window off",
         8,
         5,
         DIS,
         "DNS",
         {},
         cat({wv(0xb24, 0x7), rd(0xb34, 0)}),
         {ldfw(20, true), ldfw(20, false)}},
        {"DNS disable seq 5, window on",
         8,
         5,
         DIS,
         "DNS",
         {{0xb34, 1}},
         cat({wv(0xb24, 0x7), rd(0xb34, 1), window_clear(0xb10)}),
         {ldfw(20, true), ldfw(20, false)}},
        // An enable that finds the window already on leaves it as it is.
        {"DNS enable seq 0, window on",
         8,
         0,
         EN,
         "DNS",
         {{0xb34, 1}},
         cat({wv(0xb10, 0), rd(0xb34, 1)}),
         {ldfw(20, true)}},
        {"DNS enable, window reads 2",
         8,
         1,
         EN,
         "DNS",
         {{0xb34, 2}},
         cat({wv(0xb14, 0), rd(0xb34, 2)}),
         {ldfw(20, true)}},
        {"DNS disable, window reads 2",
         8,
         1,
         DIS,
         "DNS",
         {{0xb34, 2}},
         cat({wv(0xb14, 0x7), rd(0xb34, 2)}),
         {ldfw(20, true), ldfw(20, false)}},
        {"IPP enable seq 1, three groups",
         3,
         1,
         EN,
         "IPP",
         {},
         cat({wv(0x3b14, 0), wv(0x13b14, 0), wv(0x23b14, 0), rd(0x3b34, 0), window_set(0x3b10),
              rd(0x13b34, 0), window_set(0x13b10), rd(0x23b34, 0), window_set(0x23b10)}),
         {ldfw(15, true)}},
        {"GDC disable seq 7, one window on",
         7,
         7,
         DIS,
         "GDC",
         {{0xb34, 1}},
         cat({wv(0xb2c, 0x7f), wv(0x20b2c, 0x7f), rd(0xb34, 1), window_clear(0xb10),
              rd(0x20b34, 0)}),
         {ldfw(19, true), ldfw(19, false)}},
        {"MCSC disable seq 4",
         6,
         4,
         DIS,
         "MCSC",
         {},
         cat({wv(0xb20, 0x7f), rd(0xb34, 0)}),
         {ldfw(18, true), ldfw(18, false)}},
        {"SCSC disable seq 4",
         9,
         4,
         DIS,
         "SCSC",
         {},
         cat({wv(0xb20, 0xf), rd(0xb34, 0)}),
         {ldfw(23, true), ldfw(23, false)}},
        {"ITSC enable seq 2",
         12,
         2,
         EN,
         "ITSC",
         {},
         cat({wv(0xb18, 0), rd(0xb34, 0), window_set(0xb10)}),
         {ldfw(22, true)}},
        {"G3AA enable: LDFW only", 4, 0, EN, "G3AA", {}, {}, {ldfw(16, true)}},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (const auto &[offset, value] : c.preset) {
            block(c.block).set_fault("poke", {{std::to_string(offset), value}});
        }
        EXPECT_EQ(request(c.ip_id, c.seq_id, c.op), 0);
        EXPECT_EQ(take_accesses(c.block), c.accesses);
        EXPECT_TRUE(no_accesses());  // and no other block was touched
        EXPECT_EQ(take_calls(), c.calls);
        EXPECT_EQ(entry(c.ip_id).state, c.op == EN ? 1u << c.seq_id : 0u);
    }
}

// A CSIS enable that leaves the windows of a previous enable half-programmed fails here:
// enables and disables of the CSI block always rewrite every channel.
TEST_F(IrisgateTest, CsisRepeatedEnableRewritesTheWindows) {
    EXPECT_EQ(request(1, 2, EN), 0);
    take_accesses("CSI");
    take_calls();
    EXPECT_EQ(request(1, 2, EN), 0);
    EXPECT_EQ(take_accesses("CSI"),
              cat({wv(0x80, 0), wv(0x88, 0), csi_windows(WSTART, WEND), csi_window_enables(1)}));
    EXPECT_EQ(take_calls(), (std::vector<SmcCall>{ldfw(14, false), ldfw(14, true)}));
}

// LDFW must always see a change: a repeated switch is sent as the opposite one first, and
// the pattern follows the slot's own bit. A switch that ignored the bit, or looked at the
// wrong slot, fails here.
TEST_F(IrisgateTest, LdfwCallsFollowTheSlotBit) {
    struct Step {
        uint32_t seq_id;
        uint32_t op;
        std::vector<SmcCall> calls;
    };
    const std::vector<Step> steps = {
        {0, EN, {ldfw(16, true)}},   {0, EN, {ldfw(16, false), ldfw(16, true)}},
        {1, EN, {ldfw(16, true)}},  // slot 1's bit is still clear
        {0, DIS, {ldfw(16, false)}}, {0, DIS, {ldfw(16, true), ldfw(16, false)}},
        {1, DIS, {ldfw(16, false)}},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(request(4, s.seq_id, s.op), 0);
        EXPECT_EQ(take_calls(), s.calls);
    }
    EXPECT_EQ(entry(4).state, 0u);
}

// A write that does not read back: the log line, -7, the writes after it and LDFW are not
// made, and the state stays. Reporting success, or going on, fails here.
TEST_F(IrisgateTest, ReadBackMismatchStopsTheRequest) {
    block("DNS").set_fault("stuck", {{"0xb24", 0}});
    EXPECT_EQ(request(8, 5, DIS), ERR_INVALID);
    EXPECT_EQ(take_accesses("DNS"), (Accesses{{true, 0xb24, 7}, {false, 0xb24, 0}}));
    EXPECT_TRUE(take_calls().empty());
    EXPECT_NE(log().find(": ERROR: read back checking failed b24: 7 vs 0\n"), std::string::npos)
        << log();

    // CSI channel 3's window-enable word is stuck at 0: the enable stops there.
    block("CSI").set_fault("stuck", {{"0x3534", 0}});
    EXPECT_EQ(request(1, 0, EN), ERR_INVALID);
    Accesses want = cat({wv(0x80, 0),
                         wv(0x80, 0),
                         csi_windows(WSTART, WEND),
                         wv(csi_we(1), 1),
                         wv(csi_we(2), 1),
                         {{true, csi_we(3), 1}, {false, csi_we(3), 0}}});
    EXPECT_EQ(take_accesses("CSI"), want);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(entry(1).state, 0u);
    EXPECT_EQ(entry(8).state, 0u);
}

struct FailureCase {
    const char *what;
    const char *rules;
    int32_t status;
    const char *log;
};

// LDFW's and the SMC service's failures reach the client unchanged, are logged once, keep
// the state bit, and leave the registers as written. Mapping a failure to another status,
// reporting success, or updating the state fails here.
TEST_F(IrisgateTest, LdfwAndSmcFailuresReachTheClient) {
    const std::vector<FailureCase> cases = {
        {"LDFW result 5", R"({"fail": [{"ldfw_result": 5}]})", 5,
         ": fail to enable protection 5\n"},
        {"LDFW result -1", R"({"fail": [{"ldfw_result": 4294967295}]})", -1,
         ": fail to enable protection ***\n"},
        {"SMC status -3", R"({"fail": [{"smc_status": -3}]})", -3,
         ": fail to get response from LDFW(-3)\n"},
        {"SMC status 7", R"({"fail": [{"smc_status": 7}]})", 7,
         ": fail to get response from LDFW(7)\n"},
        {"short reply", R"({"fail": [{"reply_size": 20}]})", ERR_BAD_LEN,
         ": fail to get response from LDFW(-32)\n"},
        {"long reply", R"({"fail": [{"reply_size": 40}]})", ERR_BAD_LEN,
         ": fail to get response from LDFW(-32)\n"},
        {"closed without answer", R"({"fail": [{"close": true}]})", ERR_CHANNEL_CLOSED,
         ": fail to get response from LDFW(-15)\n"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        smc_rules(c.rules);
        EXPECT_EQ(request(8, 5, EN), c.status);
        EXPECT_EQ(take_calls(), std::vector<SmcCall>{ldfw(20, true)});
        EXPECT_EQ(entry(8).state, 0u);
        EXPECT_NE(log().find(c.log), std::string::npos) << log();
        // The window stays programmed as written before the call.
        EXPECT_EQ(block("DNS").peek(0xb34), 1u);
        EXPECT_EQ(block("DNS").peek(0xb38), WSTART);
        EXPECT_FALSE(channel_closed());
        // The next enable of the slot still sees it unprotected: one call, enable.
        smc_rules("{}");
        EXPECT_EQ(request(8, 5, EN), 0);
        EXPECT_EQ(take_calls(), std::vector<SmcCall>{ldfw(20, true)});
        EXPECT_EQ(entry(8).state, 1u << 5);
    }
}

// When the opposite switch fails the requested one is not sent and the bit stays set.
TEST_F(IrisgateTest, FailedOppositeSwitchEndsTheRequest) {
    EXPECT_EQ(request(4, 3, EN), 0);
    take_calls();
    smc_rules(R"({"fail": [{"prot_id": 16, "op": "disable", "ldfw_result": 9}]})");
    EXPECT_EQ(request(4, 3, EN), 9);
    EXPECT_EQ(take_calls(), std::vector<SmcCall>{ldfw(16, false)});
    EXPECT_EQ(entry(4).state, 1u << 3);
    EXPECT_NE(log().find(": fail to disable protection 9\n"), std::string::npos) << log();
}

class IrisgateNoSmcTest : public IrisgateTest {
protected:
    bool serve_smc() const override {
        return false;
    }
};

// A failed connection to the SMC service is the client's status, after the registers.
TEST_F(IrisgateNoSmcTest, ConnectFailureIsTheStatus) {
    EXPECT_EQ(request(3, 0, EN), ERR_NOT_FOUND);
    EXPECT_NE(log().find(": failed (-4) to connect to SMC service\n"), std::string::npos) << log();
    EXPECT_EQ(entry(3).state, 0u);
}

// reg_write_verify refuses a block index outside the table.
TEST_F(IrisgateTest, RegWriteVerifyChecksTheBlock) {
    EXPECT_EQ(reg_write_verify(12, 1, 0), ERR_BAD_ARGS);
    EXPECT_EQ(reg_write_verify(3, 0x55, 0x100), 0);
    EXPECT_EQ(take_accesses("DNS"), wv(0x100, 0x55));
    EXPECT_EQ(ldfw_set_protection(20, 0), ERR_BAD_ARGS);
    EXPECT_EQ(ldfw_set_protection(20, 3), ERR_BAD_ARGS);
    EXPECT_TRUE(take_calls().empty());
}

}  // namespace
}  // namespace irisgate_test
