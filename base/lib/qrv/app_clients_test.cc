// The app clients' send-and-parse step: exact request bytes, the per-app limits, and what a
// reply does to the caller's message, against a chip port played in the fake kernel.
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/lib/qrv/lockwright_client.h"
#include "base/lib/qrv/mirrak_proxy.h"
#include "base/lib/qrv/zhc_client.h"
#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/zhc/zhc.pb.h"
#include "tests/qrv/qrv_port_fake.h"

namespace fk = fake_kernel;
namespace lw = mirrak::app::lockwright;
namespace zhc = mirrak::app::zhc;

namespace {

using qrv_test::reply_msg;
using velka_test::Bytes;
using velka_test::concat;
using velka_test::u32s;

Bytes key32() {
    Bytes k(32);
    for (size_t i = 0; i < k.size(); i++) {
        k[i] = (uint8_t)(0xc0 + i);
    }
    return k;
}

// A GetStateRequest of exactly len bytes (len >= 5): field_1 true and one field outside the
// schema (field 2 as bytes) padding it out.
zhc::GetStateRequest zhc_request_of(size_t len) {
    size_t data = len - 2 - 1 - 2;  // 08 01, tag 0x12, a two-byte length
    Bytes wire = {0x08, 0x01, 0x12, (uint8_t)(0x80 | (data & 0x7f)), (uint8_t)(data >> 7)};
    wire.resize(len, 0x61);
    zhc::GetStateRequest r;
    EXPECT_TRUE(r.ParseFromArray(wire.data(), (int)wire.size()));
    EXPECT_EQ(r.ByteSizeLong(), len);
    return r;
}

// The nothrow array allocation with this number (counted from 1 since it was set) finds
// the heap exhausted; 0: none does.
int g_fail_array_alloc = 0;

class AppClientTest : public qrv_test::ChipPortTest {
protected:
    ZhcClient zhc_ = {&proxy_, ZHC_APP_ID};
    LockwrightClient lw_ = {&proxy_, LOCKWRIGHT_APP_ID};
};

// Catches a wrong header (app, command, capacity) or a request not serialised as the chip
// expects: GetState is 16 bytes, ProvisionPresharedSecret 50.
TEST_F(AppClientTest, ExactRequestBytes) {
    chip_.script({reply_msg(0, 0, {0x18, 0x01}), reply_msg(0, 0, {})});
    zhc::GetStateResponse state;
    EXPECT_EQ(zhc_.GetState(zhc::GetStateRequest(), &state), 0u);
    EXPECT_TRUE(state.production_status());

    lw::ProvisionPresharedSecretRequest req;
    req.set_kak(key32().data(), 32);
    lw::ProvisionPresharedSecretResponse resp;
    EXPECT_EQ(lw_.ProvisionPresharedSecret(req, &resp), 0u);

    ASSERT_EQ(chip_.requests.size(), 2u);
    EXPECT_EQ(chip_.requests[0], u32s({0, 1, 0, 640}));
    EXPECT_EQ(chip_.requests[1], concat(concat(u32s({0, 2, 25, 2048}), {0x0a, 0x20}), key32()));
    EXPECT_EQ(chip_.requests[1].size(), 50u);
}

// Catches an off-by-one in either app's request limit, or an oversized request that is sent.
TEST_F(AppClientTest, RequestLimits) {
    struct Case {
        size_t len;
        bool lockwright;
        uint32_t status;
    } cases[] = {{2200, false, 0}, {2201, false, 3}, {3072, true, 0}, {3073, true, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        chip_.script({reply_msg(0, 0, {})});
        uint32_t status = 0;
        if (c.lockwright) {
            lw::ProvisionPresharedSecretRequest req;
            req.set_kak(std::string(c.len - 3, 'k'));  // 0x0a and a two-byte length
            ASSERT_EQ(req.ByteSizeLong(), c.len);
            status = lw_.ProvisionPresharedSecret(req, nullptr);
        } else {
            status = zhc_.GetState(zhc_request_of(c.len), nullptr);
        }
        EXPECT_EQ(status, c.status);
        ASSERT_EQ(chip_.requests.size(), c.status == 0 ? 1u : 0u);
        if (c.status == 0) {
            EXPECT_EQ(chip_.requests[0].size(), 16 + c.len);
        }
    }
}

// Catches a reply message touched on a failed exchange, not cleared before a parse, or a
// parse failure reported as success; and a call without reply message that takes payload.
TEST_F(AppClientTest, ReplyHandling) {
    struct Case {
        const char *what;
        std::optional<Bytes> reply;
        bool with_reply;
        uint32_t status;
        uint32_t field_4_after;  // preset to 77
    } cases[] = {
        {"no payload clears the message", reply_msg(0, 0, {}), true, 0, 0},
        {"payload parsed", reply_msg(0, 0, {0x20, 0x05}), true, 0, 5},
        {"app status passed on, message kept", reply_msg(0, 7, {0x20, 0x05}), true, 7, 77},
        {"payload ends inside a field", reply_msg(0, 0, {0x20}), true, 5, 0},
        {"link failure keeps the message", u32s({0, 9}), true, 4, 77},
        {"no answer", std::nullopt, true, 4, 77},
        {"no reply message, no payload", reply_msg(0, 0, {}), false, 0, 77},
        {"no reply message, payload", reply_msg(0, 0, {0x20, 0x05}), false, 4, 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        chip_.script({c.reply});
        zhc::GetStateResponse state;
        state.set_field_4(77);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zhc_.GetState(zhc::GetStateRequest(), c.with_reply ? &state : nullptr), c.status);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(state.field_4(), c.field_4_after);
        ASSERT_EQ(chip_.requests.size(), 1u);
        EXPECT_EQ(chip_.requests[0][12], c.with_reply ? 0x80 : 0x00) << "capacity 640 or 0";
    }
}

// Catches a reply parsed only into the command's own type: the caller picks the type.
TEST_F(AppClientTest, ReplyIntoAnyMessageType) {
    chip_.script({reply_msg(0, 0, {0x08, 0x03})});
    lw::ProvisionPresharedSecretResponse other;
    EXPECT_EQ(zhc_.GetState(zhc::GetStateRequest(), &other), 0u);
    EXPECT_EQ(other.result_code(), 3);
}

// Catches a call buffer that can't be allocated and is used anyway, or a request sent
// without its buffer: the call fails with the link's status and nothing goes out.
TEST_F(AppClientTest, CallBufferAllocationFailure) {
    for (int which : {1, 2}) {  // the request's buffer, the reply's
        SCOPED_TRACE(which);
        chip_.script({reply_msg(0, 0, {})});
        zhc::GetStateResponse state;
        state.set_field_4(77);
        g_fail_array_alloc = which;
        uint32_t status = zhc_.GetState(zhc::GetStateRequest(), &state);
        g_fail_array_alloc = 0;
        EXPECT_EQ(status, QRV_STATUS_LINK_FAILED);
        EXPECT_TRUE(chip_.requests.empty());
        EXPECT_EQ(state.field_4(), 77u);
    }
}

}  // namespace

void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    if (g_fail_array_alloc > 0 && --g_fail_array_alloc == 0) {
        return nullptr;
    }
    return operator new[](n);
}
