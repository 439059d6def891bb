// vidl framing of the IBootDone and IOtpMgr stubs, through libvipc and the in-process fake
// kernel: replies, error replies, closed channels and the arguments a method receives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <velka/vipc.h>

#include "app/fusewarden/IOtpMgr.h"
#include "app/fusewarden/boot_done.h"
#include "platform/vipc/fake_kernel.h"
#include "tests/fusewarden/recording_otp_mgr.h"

namespace fk = fake_kernel;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes request(uint32_t cmd, uint32_t reserved, size_t arg_bytes, uint8_t fill = 0) {
    Bytes out(8 + arg_bytes, fill);
    memcpy(out.data(), &cmd, 4);
    memcpy(out.data() + 4, &reserved, 4);
    return out;
}

Bytes reply(uint32_t cmd, int32_t rc, const Bytes &result = {}) {
    Bytes out(12);
    cmd |= 1u;
    memcpy(out.data(), &cmd, 4);
    memcpy(out.data() + 8, &rc, 4);
    out.insert(out.end(), result.begin(), result.end());
    return out;
}

class VidlTest : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        boot_done_flag = false;
        ASSERT_EQ(vipc_hset_create(&hset_), 0);
    }
    void TearDown() override {
        boot_done_flag = false;
        std::free(hset_);
    }
    handle_t serve(VidlService *service) {
        EXPECT_EQ(
            vipc_add_service(hset_, &service->port, 1, service->channel_limit, service->callbacks),
            0);
        app_uuid peer = {};
        handle_t client = fk::connect_as(service->port.name, peer);
        run();
        EXPECT_TRUE(fk::accepted(client));
        return client;
    }
    void run() {
        EXPECT_EQ(vipc_event_loop(hset_), ERR_TIME_LIMIT);
    }
    // Sends one request and returns what came back (empty when nothing did).
    Bytes exchange(handle_t client, const Bytes &req) {
        fk::send(client, req);
        run();
        Bytes out;
        fk::receive(client, &out);
        return out;
    }

    vipc_handle_set *hset_ = nullptr;
};

// Catches framing faults of the boot-done stub: short arguments, unknown ids, the ignored
// reserved word, and a malformed header that must close the channel.
TEST_F(VidlTest, BootDoneFraming) {
    handle_t client = serve(boot_done_service());
    EXPECT_EQ(exchange(client, request(0, 0, 0)), reply(0, ERR_BAD_LEN));
    EXPECT_FALSE(boot_done_flag);
    EXPECT_EQ(exchange(client, request(2, 0, 1)), reply(2, ERR_CMD_UNKNOWN));
    EXPECT_EQ(exchange(client, request(0, 0x55, 1)), reply(0, 0));
    EXPECT_TRUE(boot_done_flag);
    EXPECT_EQ(exchange(client, request(0, 0, 4)), reply(0, 0));  // extra bytes ignored
    EXPECT_FALSE(fk::peer_closed(client));
    EXPECT_EQ(exchange(client, Bytes(6)), Bytes{});
    EXPECT_TRUE(fk::peer_closed(client));
}

// Catches wrong result layout or sizes, a result sent with a failing rc, and hooks skipped
// on a message that gets no reply.
TEST_F(VidlTest, OtpMgrResults) {
    RecordingOtpMgr mgr;
    handle_t client = serve(&mgr);
    Bytes chip_id = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(exchange(client, request(0, 0, 1)), reply(0, 0, chip_id));
    EXPECT_EQ(exchange(client, request(2, 0, 1)), reply(2, 0, {1, 0}));
    EXPECT_EQ(exchange(client, request(4, 0, 1)),
              reply(4, 0, {0x43, 0x02, 0x03, 0x00, 0x18, 0, 0, 0}));
    EXPECT_EQ(exchange(client, request(8, 0, 1)), reply(8, 0, {8, 0, 0, 0}));
    mgr.rc = ERR_NOT_SUPPORTED;
    EXPECT_EQ(exchange(client, request(38, 0, 1)), reply(38, ERR_NOT_SUPPORTED));
    mgr.rc = 0x240;
    EXPECT_EQ(exchange(client, request(0, 0, 1)), reply(0, 0x240));
    EXPECT_EQ(mgr.hooks, 12);
    EXPECT_EQ(mgr.bad_hook_records, 0);
    EXPECT_FALSE(fk::peer_closed(client));
    // A short header gets no reply, but the hooks still run twice.
    EXPECT_EQ(exchange(client, Bytes(6)), Bytes{});
    EXPECT_TRUE(fk::peer_closed(client));
    EXPECT_EQ(mgr.hooks, 14);
}

// Catches ids mapped to the wrong method (each even id reaches its own method, in the
// interface's order) and odd or out-of-range ids reaching any method.
TEST_F(VidlTest, OtpMgrMethodIds) {
    const char *const names[] = {
        "read_chip_id",
        "read_asb_status",
        "read_check_soc_fuse_condition",
        "read_fuse_devinfo",
        "read_fuse_cm_status",
        "check_sw_custom_config1",
        "write_fuse_black_key",
        "write_antirbk_non_secure_ap",
        "write_antirbk_secure_ap",
        "write_otp_sw_block",
        "write_fuse_cm_test_done",
        "write_fuse_cm_provision_done",
        "write_fuse_cm_provision_ok",
        "write_fuse_devinfo",
        "read_fuse_cm_version",
        "revoke_devkey",
        "read_revoke_key_status",
        "disable_marrowdale_debug",
        "fuse_rom_patch",
        "check_rom_patch",
    };
    RecordingOtpMgr mgr;
    handle_t client = serve(&mgr);
    for (uint32_t id = 0; id < 40; id += 2) {
        mgr.calls.clear();
        exchange(client, request(id, 0, 60));
        ASSERT_EQ(mgr.calls.size(), 1u) << id;
        EXPECT_EQ(mgr.calls[0], names[id / 2]) << id;
    }
    mgr.calls.clear();
    for (uint32_t id : {7u, 1u, 40u, 0xfffffffeu, 0xffffffffu}) {
        EXPECT_EQ(exchange(client, request(id, 0, 60)), reply(id, ERR_CMD_UNKNOWN)) << id;
    }
    EXPECT_TRUE(mgr.calls.empty());
}

// Catches arguments read from the wrong offset, or a method called with a short struct.
TEST_F(VidlTest, OtpMgrArguments) {
    RecordingOtpMgr mgr;
    handle_t client = serve(&mgr);
    EXPECT_EQ(exchange(client, request(10, 0, 31)), reply(10, ERR_BAD_LEN));
    EXPECT_EQ(exchange(client, request(12, 0, 51)), reply(12, ERR_BAD_LEN));
    EXPECT_EQ(exchange(client, request(26, 0, 7)), reply(26, ERR_BAD_LEN));
    EXPECT_TRUE(mgr.calls.empty());

    Bytes key_req = request(12, 0, 52);
    for (int i = 0; i < 52; ++i) {
        key_req[8 + i] = static_cast<uint8_t>(i + 1);
    }
    EXPECT_EQ(exchange(client, key_req), reply(12, 0));
    EXPECT_EQ(mgr.black_key.key[0], 1);
    EXPECT_EQ(mgr.black_key.key[31], 32);
    EXPECT_EQ(mgr.black_key.black_key_aux[0], 33);
    EXPECT_EQ(mgr.black_key.black_key_aux[15], 48);
    EXPECT_EQ(mgr.black_key.crc, 0x34333231u);

    Bytes devinfo_req = request(26, 0, 8);
    uint64_t v = 0x1122334455667788ull;
    memcpy(devinfo_req.data() + 8, &v, 8);
    EXPECT_EQ(exchange(client, devinfo_req), reply(26, 0));
    EXPECT_EQ(mgr.devinfo, v);

    EXPECT_EQ(exchange(client, request(10, 0, 32, 0x3c)), reply(10, 0));
    EXPECT_EQ(mgr.config.value[31], 0x3c);
}

}  // namespace
