// System-state flags over fuse, ROM and CDT inputs, and the flag-query request handling.
#include <gtest/gtest.h>

#include <cstring>

#include <velka/types.h>

#include "app/fusewarden/sys_state_setup_otp.h"
#include "app/fusewarden/sys_state_srv.h"
#include "platform/host/host_regions.h"
#include "tests/common/bytes.h"
#include "tests/fusewarden/fake_cdt.h"

namespace {

struct Inputs {
    bool secure_boot = false;
    uint32_t status8 = 0;   // fuses2 word at 8
    uint32_t status48 = 0;  // fuses2 word at 0x48
    std::vector<std::pair<uint32_t, uint8_t>> rom;
    uint64_t cdt13 = 0;
};

class SysStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        flags_logged = false;
        fake_cdt_status = 0;
        fake_cdt_queries = 0;
    }
    void TearDown() override {
        host::clear_regions();
    }
    void install(const Inputs &in) {
        std::vector<uint8_t> fuses1(4096), fuses2(4096), rom(4096);
        uint32_t w0 = in.secure_boot ? 1u << 16 : 0;
        memcpy(&fuses1[0], &w0, 4);
        memcpy(&fuses2[8], &in.status8, 4);
        memcpy(&fuses2[0x48], &in.status48, 4);
        for (auto [off, v] : in.rom) {
            rom[off] = v;
        }
        host::clear_regions();
        host::install_memory_region(20, fuses1, false);
        host::install_memory_region(21, fuses2, false);
        host::install_memory_region(22, rom, false);
        ASSERT_EQ(setup(), 0);
        fake_cdt_flag13 = in.cdt13;
    }
    uint64_t flag(uint32_t id) {
        uint64_t value = 0xdead;
        EXPECT_EQ(sys_state_flag_value(id, &value), 0) << id;
        return value;
    }
};

constexpr uint32_t kBit3 = 1u << 3;
constexpr uint32_t kBit6 = 1u << 6;

// Catches a wrong term or precedence in any of the four flag formulas.
TEST_F(SysStateTest, FlagFormulas) {
    struct Case {
        const char *what;
        Inputs in;
        uint32_t flag;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"prov: ready, bit6 clear, secure boot off", {false, 0, 0, {}, 1}, 1, 0},
        {"prov: ready, bit6 set, open", {false, kBit6, 0, {}, 1}, 1, 1},
        {"prov: not ready, closed, bit3 clear", {true, 0, 0, {}, 0}, 1, 1},
        {"prov: not ready, closed, bit3 set", {true, kBit3, 0, {}, 0}, 1, 0},
        {"prov: bit3 from word 0x48", {true, 0, kBit3, {}, 0}, 1, 0},
        {"prov: bit6 from word 0x48", {true, kBit3, kBit6, {}, 1}, 1, 0},
        {"prov: rom 0x733", {true, kBit3, 0, {{0x733, 1}}, 0}, 1, 1},
        {"prov: rom 0x72b opens", {true, kBit3, 0, {{0x72b, 2}}, 0}, 1, 1},
        {"app: secure boot off", {false, 0, 0, {{0x732, 0x5a}}, 0}, 2, 1},
        {"app: closed, rom 0x732 zero", {true, 0, 0, {}, 0}, 2, 0},
        {"app: closed, rom 0x732 as stored", {true, 0, 0, {{0x732, 0x5a}}, 0}, 2, 0x5a},
        {"app: rom 0x72b opens", {true, 0, 0, {{0x72b, 1}, {0x732, 0x5a}}, 0}, 2, 1},
        {"roll: closed, anchor 3", {true, 0, 0, {{0x29e, 3}}, 0}, 3, 0},
        {"roll: closed, anchor 0", {true, 0, 0, {}, 0}, 3, 1},
        {"roll: rom 0x738", {true, 0, 0, {{0x29e, 3}, {0x738, 1}}, 0}, 3, 2},
        {"roll: rom 0x739", {true, 0, 0, {{0x29e, 3}, {0x739, 1}}, 0}, 3, 1},
        {"roll: rom 0x732", {true, 0, 0, {{0x732, 1}}, 0}, 3, 2},
        {"roll: secure boot off", {false, 0, 0, {}, 0}, 3, 2},
        {"status bit3 set", {true, 0, kBit3, {}, 0}, 4, 1},
        {"status bit3 clear", {true, kBit6, 0, {}, 0}, 4, 0},
    };
    for (const Case &c : cases) {
        install(c.in);
        testing::internal::CaptureStderr();
        EXPECT_EQ(flag(c.flag), c.expected) << c.what;
        testing::internal::GetCapturedStderr();
    }
}

// Catches a flag id outside 1..4 being answered, or the state line not being written first.
TEST_F(SysStateTest, UnknownFlagAfterStateLine) {
    install({});
    testing::internal::CaptureStderr();
    uint64_t value = 7;
    EXPECT_EQ(sys_state_flag_value(5, &value), ERR_BAD_ARGS);
    EXPECT_EQ(sys_state_flag_value(0, &value), ERR_BAD_ARGS);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, 7u);
    EXPECT_NE(log.find("velka=1/1/0 prov=1/0/1/1/0 app=1/0 roll=2/1/0/0"), std::string::npos)
        << log;
    EXPECT_EQ(fake_cdt_queries, 2);
}

// Catches the state line being written more than once, or flags caching their inputs.
TEST_F(SysStateTest, StateLineOnceAndNoCaching) {
    install({true, 0, 0, {}, 0});
    testing::internal::CaptureStderr();
    EXPECT_EQ(flag(1), 1u);
    EXPECT_EQ(fake_cdt_queries, 3);
    fake_cdt_flag13 = 1;
    EXPECT_EQ(flag(1), 0u);
    EXPECT_EQ(fake_cdt_queries, 4);
    EXPECT_EQ(flag(2), 0u);
    EXPECT_EQ(fake_cdt_queries, 4);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("velka="), log.rfind("velka="));
}

// Catches a failed CDT query being taken as a value instead of ending the program.
TEST_F(SysStateTest, CdtFailureEndsProgram) {
    install({});
    fake_cdt_status = ERR_NOT_ALLOWED;
    uint64_t value = 0;
    EXPECT_EXIT(sys_state_flag_value(2, &value), testing::ExitedWithCode(1),
                "Failed to get whether device has ready-for-provision fuse!");
}

// Catches a region mapped out of order or a failure not reported.
TEST_F(SysStateTest, SetupFailsOnSecondRegion) {
    install({});
    host::fail_region_map(21, true);
    testing::internal::CaptureStderr();
    EXPECT_NE(setup(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to map fuses2."),
              std::string::npos);
    EXPECT_NE(fuses1_vaddr, nullptr);
}

// The words, then `extra` zero bytes.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws, size_t extra = 0) {
    return velka_test::concat(velka_test::u32s(ws), std::vector<uint8_t>(extra, 0));
}

// Catches wrong reply shapes for malformed or unknown requests.
TEST_F(SysStateTest, RequestHandling) {
    install({true, kBit3, 0, {}, 0});
    struct Case {
        const char *what;
        std::vector<uint8_t> req;
        int rc;
        uint32_t reply_len;
        uint32_t cmd;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"unknown cmd", words({4, 0, 1}), 0, 8, 5, ERR_CMD_UNKNOWN},
        {"no payload", words({2, 0}), 0, 8, 3, ERR_BAD_ARGS},
        {"short payload", words({2, 0}, 2), 0, 8, 3, ERR_BAD_ARGS},
        {"flag 5", words({2, 0, 5}), 0, 8, 3, ERR_BAD_ARGS},
        {"reserved 7", words({2, 7, 1}), ERR_BAD_ARGS, 0, 0, 0},
        {"flag 4", words({2, 0, 4}), 0, 24, 3, 0},
    };
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        flag_query_reply reply = {};
        uint32_t len = 0;
        EXPECT_EQ(
            sys_state_srv_handle(c.req.data(), static_cast<uint32_t>(c.req.size()), &reply, &len),
            c.rc)
            << c.what;
        if (c.rc != 0) {
            continue;
        }
        EXPECT_EQ(len, c.reply_len) << c.what;
        EXPECT_EQ(reply.hdr.cmd, c.cmd) << c.what;
        EXPECT_EQ(reply.hdr.result, c.result) << c.what;
        if (len == 24) {
            EXPECT_EQ(reply.body.flag, 4u);
            EXPECT_EQ(reply.body.pad, 0u);
            EXPECT_EQ(reply.body.value, 1u);
        }
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("bad get_flags payload size (0)"), std::string::npos) << log;
    EXPECT_NE(log.find("bad request, reserved not 0, (7)"), std::string::npos) << log;
}

}  // namespace
