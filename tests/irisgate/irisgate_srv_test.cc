// irisgate's request protocol: checks in their order, replies, channel handling and the
// per-slot state, against the service running in-process (irisgate_fixture.h).
#include "app/irisgate/irisgate_srv.h"

#include <gtest/gtest.h>

#include "platform/vipc/fake_regions.h"
#include "tests/irisgate/irisgate_fixture.h"

namespace irisgate_test {
namespace {

constexpr uint32_t M = CAM_PROT_MAGIC;
constexpr uint32_t C = CAM_PROT_CMD;

std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

struct BadRequest {
    const char *what;
    std::vector<uint8_t> bytes;
    int32_t status;
    const char *log;  // expected log text, or nullptr for none
};

using IrisgateProtocol = IrisgateTest;

// A check done out of order, a wrong status, a missing or extra log line, a register touched
// or LDFW called for a bad request, or a channel dropped after a checked failure fails here.
TEST_F(IrisgateProtocol, BadRequestsGetTheirStatusAndTouchNothing) {
    const std::vector<BadRequest> cases = {
        {"12 bytes", cut(encode(M, C, 10, 3, 1), 12), ERR_BAD_ARGS,
         "irisgate: %d: bad request message size (12)\n"},
        {"8 bytes", cut(encode(M, C, 10, 3, 1), 8), ERR_BAD_ARGS,
         "irisgate: %d: bad request message size (8)\n"},
        {"19 bytes", cut(encode(M, C, 10, 3, 1), 19), ERR_BAD_ARGS,
         "irisgate: %d: bad request message size (19)\n"},
        {"magic 0", encode(0, C, 10, 3, 1), ERR_BAD_ARGS,
         "irisgate: %d: bad request format (magic: 0)\n"},
        {"magic before length", cut(encode(0x1, C, 10, 3, 1), 8), ERR_BAD_ARGS,
         "irisgate: %d: bad request format (magic: 1)\n"},
        {"unknown command", encode(M, 0x5ec10001, 10, 3, 1), ERR_CMD_UNKNOWN, nullptr},
        {"command before length", cut(encode(M, 0, 10, 3, 1), 8), ERR_CMD_UNKNOWN, nullptr},
        {"no entry 11", encode(M, C, 11, 3, 1), ERR_BAD_ARGS, nullptr},
        {"no entry 0", encode(M, C, 0, 3, 1), ERR_BAD_ARGS, nullptr},
        {"seq_id 8", encode(M, C, 10, 8, 1), ERR_BAD_ARGS, nullptr},
        {"seq_id -1", encode(M, C, 1, 0xffffffff, 1), ERR_BAD_ARGS, nullptr},
        {"op 0", encode(M, C, 10, 3, 0), ERR_BAD_ARGS, nullptr},
        {"op 3", encode(M, C, 4, 3, 3), ERR_BAD_ARGS, nullptr},
    };
    for (const BadRequest &c : cases) {
        SCOPED_TRACE(c.what);
        size_t log_before = log().size();
        EXPECT_EQ(send_raw(c.bytes), c.status);
        std::string logged = log().substr(log_before);
        if (c.log == nullptr) {
            EXPECT_EQ(logged, "");
        } else {
            // Line numbers are the source's own; compare the rest.
            std::string want = c.log;
            size_t at = want.find("%d");
            std::string head = want.substr(0, at), tail = want.substr(at + 2);
            EXPECT_EQ(logged.rfind(head, 0), 0u) << logged;
            EXPECT_NE(logged.find(tail), std::string::npos) << logged;
        }
        EXPECT_TRUE(no_accesses());
        EXPECT_TRUE(take_calls().empty());
        EXPECT_FALSE(channel_closed());
    }
    for (const ip_prot_entry &e : ip_prot_table) {
        EXPECT_EQ(e.state, 0u) << e.name;
    }
}

// A service that answered an unreadable message, or kept its channel, fails here.
TEST_F(IrisgateProtocol, UnreadableMessageClosesTheChannelWithoutReply) {
    const std::vector<std::pair<const char *, size_t>> cases = {
        {"24 bytes", 24}, {"7 bytes", 7}, {"empty", 0}};
    for (const auto &[what, size] : cases) {
        SCOPED_TRACE(what);
        TearDown();
        SetUp();
        std::vector<uint8_t> bytes = encode(M, C, 10, 3, 1);
        bytes.resize(size, 0);
        EXPECT_EQ(send_raw(bytes), std::nullopt);
        EXPECT_TRUE(channel_closed());
        EXPECT_NE(log().find("irisgate: "), std::string::npos);
        EXPECT_NE(log().find(": vipc_recv1 failed (-32)\n"), std::string::npos) << log();
        EXPECT_TRUE(no_accesses());
    }
}

// A lost state update, a bit set on the wrong slot, or a single-enable block that called
// LDFW fails here.
TEST_F(IrisgateProtocol, EnableAndDisableTrackTheSlotBit) {
    EXPECT_EQ(request(10, 3, CAM_PROT_OP_ENABLE), 0);
    EXPECT_EQ(entry(10).state, 1u << 3);
    EXPECT_EQ(take_accesses("VRA"), wv(0x9930, 1));
    EXPECT_TRUE(take_calls().empty());

    EXPECT_EQ(request(10, 5, CAM_PROT_OP_ENABLE), 0);
    EXPECT_EQ(entry(10).state, (1u << 3) | (1u << 5));
    EXPECT_EQ(request(10, 3, CAM_PROT_OP_DISABLE), 0);
    EXPECT_EQ(entry(10).state, 1u << 5);
    EXPECT_EQ(request(10, 3, CAM_PROT_OP_DISABLE), 0);  // releasing a free slot is fine
    EXPECT_EQ(entry(10).state, 1u << 5);
    EXPECT_FALSE(channel_closed());
}

// The channel limit of one: a second client waits while the first holds the port.
TEST_F(IrisgateProtocol, OneChannelAtATime) {
    app_uuid other = {};
    handle_t second = fake_kernel::connect_as(IRISGATE_PORT, other);
    EXPECT_EQ(vipc_event_loop(hset_), ERR_TIME_LIMIT);
    EXPECT_FALSE(fake_kernel::accepted(second));
    fake_kernel::close(client_);
    EXPECT_EQ(vipc_event_loop(hset_), ERR_TIME_LIMIT);
    EXPECT_TRUE(fake_kernel::accepted(second));
}

// Start-up that went on past a block it could not map, or unmapped the blocks before it,
// fails here.
TEST_F(IrisgateProtocol, MapFailureStopsAtTheBlock) {
    host::clear_regions();
    for (const reg_block &b : reg_block_table) {
        host::install_model_region(b.io_id, blocks_.at(b.name));
    }
    for (reg_block &b : reg_block_table) {
        b.vaddr = 0;
    }
    host::fail_region_map(0x18, true);  // DNS, the fourth block
    size_t log_before = log().size();
    EXPECT_EQ(irisgate_map_blocks(), -1);
    for (uint32_t i = 0; i < REG_BLOCK_COUNT; i++) {
        EXPECT_EQ(reg_block_table[i].vaddr != 0, i < 3) << reg_block_table[i].name;
    }
    EXPECT_NE(log().substr(log_before).find(": mb mmap failed\n"), std::string::npos);
}

// Table faults (an offset outside its block, a duplicate id, a wrong block index) fail here.
TEST(IrisgateTables, EntriesStayInsideTheirBlocks) {
    for (uint32_t i = 0; i < IP_PROT_COUNT; i++) {
        const ip_prot_entry &e = ip_prot_table[i];
        SCOPED_TRACE(e.name);
        ASSERT_LT(e.block_idx, REG_BLOCK_COUNT);
        EXPECT_STREQ(reg_block_table[e.block_idx].name, e.block_idx == 0 ? "CSI" : e.name);
        uint32_t size = reg_block_table[e.block_idx].size;
        EXPECT_LE(e.nregs, IP_PROT_MAX_REGS);
        for (uint32_t r = 0; r < e.nregs; r++) {
            EXPECT_LE(e.offs[r] + 0x30, size);
        }
        for (uint32_t j = i + 1; j < IP_PROT_COUNT; j++) {
            EXPECT_NE(e.id, ip_prot_table[j].id);
        }
    }
}

}  // namespace
}  // namespace irisgate_test
