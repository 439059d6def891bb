// The engine driver's bring-up and key manager against the SSS engine model, in one
// process. The driver's state lives for the process: the tests run in declaration order,
// the bring-up failures first.
#include "app/vaultcore/crypto/sss/sss_driver.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/vaultcore/crypto/sss/keymgr.h"
#include "app/vaultcore/crypto/sss/sss_regs.h"
#include "app/vaultcore/deploy_config.h"
#include "platform/rt/log_stream.h"
#include "platform/vipc/fake_kernel.h"
#include "platform/vipc/fake_regions.h"
#include "sim/devices/sss/keymgr_unit.h"
#include "sim/devices/sss/sss_engine.h"
#include "tests/common/sss_test_engine.h"

using Bytes = std::vector<uint8_t>;

namespace {

std::shared_ptr<sim::sss::SssEngine> engine_ptr() {
    static auto e = std::make_shared<sim::sss::SssEngine>(nlohmann::json::object());
    return e;
}

void install_regions() {
    sss_test::install_engine_regions(engine_ptr());
}

std::string capture_log(const std::function<void()> &fn) {
    testing::internal::CaptureStderr();
    fn();
    velka_rt::log_stream_flush();  // a line without its newline
    return testing::internal::GetCapturedStderr();
}

// Catches an operation that touches the engine before it was brought up.
TEST(SssDriver, OperationsBeforeBringUpAreRefused) {
    uint8_t buf[16] = {};
    std::string log = capture_log([&] {
        EXPECT_EQ(crypto_aes_cbc_enc(buf, 16, buf, 16, SSS_KEY_PLAIN, 0, buf, 16, buf, 16),
                  ERR_NOT_INIT);
        EXPECT_EQ(crypto_aes_gcm_dec(buf, 16, buf, 16, SSS_KEY_PLAIN, 0, buf, 12, nullptr, 0, buf,
                                     16, buf, 16),
                  ERR_NOT_INIT);
        EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(3, buf, 16, buf, 16, buf, 32),
                  ERR_NOT_INIT);
    });
    EXPECT_NE(log.find("sss: "), std::string::npos);
    EXPECT_NE(log.find("crypto_aes_cbc_enc: SSS is not initialized"), std::string::npos) << log;
    EXPECT_NE(log.find("crypto_aes_gcm_dec: SSS is not initialized"), std::string::npos) << log;
}

// Catches a bring-up that succeeds without region 23, or fails on a missing SMC port.
TEST(SssDriver, BringUpNeedsAllThreeRegions) {
    fake_kernel::reset();  // no SMC port: the connection fails and is only logged
    install_regions();
    host::fail_region_map(SSS_REGION_FUSE_CORSEL_SPARE, true);
    std::string log = capture_log([] { EXPECT_EQ(sss_init(), ERR_BAD_HANDLE); });
    EXPECT_NE(log.find("to connect to SMC service"), std::string::npos) << log;
    EXPECT_FALSE(sss_is_initialized());
    host::fail_region_map(SSS_REGION_FUSE_CORSEL_SPARE, false);
    capture_log([] { EXPECT_EQ(sss_init(), 0); });
    EXPECT_TRUE(sss_is_initialized());
    EXPECT_EQ(sss_init(), 0);
}

class KeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sss_is_initialized()) {
            install_regions();
            capture_log([] { ASSERT_EQ(sss_init(), 0); });
        }
        engine().reset();
        km()->record_prf_messages();
    }
    void TearDown() override {
        for (const char *f : faults_) {
            engine().set_fault(f, false);
        }
    }
    void fault(const char *name) {
        ASSERT_TRUE(engine().set_fault(name, true)) << name;
        faults_.push_back(name);
    }
    sim::sss::SssEngine &engine() {
        return *engine_ptr();
    }
    sim::sss::KeyManagerUnit *km() {
        return engine().unit<sim::sss::KeyManagerUnit>();
    }
    int prf(uint8_t *out, uint32_t out_len, uint32_t data_len, uint32_t label_len = 16,
            uint32_t type = 0) {
        Bytes data(data_len, 0x42), label(label_len, 0x4c);
        return crypto_derive_rek_key(out, out_len, data.data(), data_len, label.data(), label_len,
                                     type);
    }
    std::vector<const char *> faults_;
};

// Catches wrong block counts, counters or bit-length fields of the PRF message.
TEST_F(KeyManagerTest, PrfBlocksAndMessageLayout) {
    struct {
        uint32_t out_len;
        size_t blocks;
    } cases[] = {{1, 1}, {16, 1}, {33, 3}, {512, 32}};
    for (const auto &c : cases) {
        km()->record_prf_messages();
        Bytes out(c.out_len + 1, 0xee);
        ASSERT_EQ(prf(out.data(), c.out_len, 5), 0) << c.out_len;
        EXPECT_EQ(out[c.out_len], 0xee) << "wrote past the output";
        const auto &msgs = km()->prf_messages();
        ASSERT_EQ(msgs.size(), c.blocks) << c.out_len;
        for (size_t b = 0; b < c.blocks; b++) {
            ASSERT_EQ(msgs[b].size(), 5u + 16 + 6);
            EXPECT_EQ(msgs[b][0], b + 1);
            EXPECT_EQ(msgs[b][6], 0);  // separator after the data
            uint32_t bits = 0;
            memcpy(&bits, msgs[b].data() + 23, 4);
            EXPECT_EQ(bits, c.out_len * 8);
        }
    }
    EXPECT_FALSE(km()->key_present());
}

// Catches PRF argument limits off by one, or failures that write the output.
TEST_F(KeyManagerTest, PrfArgumentChecks) {
    uint8_t out[16];
    EXPECT_EQ(prf(out, 16, 490), 0);  // a 512-byte message
    struct {
        uint32_t out_len, data_len, label_len, type;
        const char *log;  // null: no line
    } cases[] = {
        {16, 491, 16, 0, nullptr},
        {16, 513, 0, 0, nullptr},
        {16, 0, 513, 0, nullptr},
        {0, 1, 16, 0, "bad output length 0"},
        {513, 1, 16, 0, "bad output length 513"},
        {16, 1, 16, 1, "Unsupported prf type: 1"},
    };
    for (const auto &c : cases) {
        memset(out, 0xee, sizeof(out));
        std::string log = capture_log(
            [&] { EXPECT_EQ(prf(out, c.out_len, c.data_len, c.label_len, c.type), -8); });
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        EXPECT_EQ(out[0], 0xee);
    }
}

// Catches a PRF whose output depends on what an earlier black-key operation left behind.
TEST_F(KeyManagerTest, PrfIsRepeatableAcrossBlackKeyUse) {
    uint8_t a[20], b[20];
    ASSERT_EQ(prf(a, 20, 8), 0);
    auto hw = sim::sss::sss_hardware_key_from_settings(nlohmann::json::object());
    std::array<uint8_t, 32> red{};
    red.fill(9);
    auto black = sim::sss::sss_wrap_black_key(hw, sss_test::kCtxWord0, sss_test::kCtxWord1, red);
    ASSERT_EQ(keymgr_load_black_key(black.data(), black.size(), 32), 0);
    ASSERT_EQ(prf(b, 20, 8), 0);
    EXPECT_EQ(memcmp(a, b, 20), 0);
}

// Catches a black key that loads a different red key, or argument checks that let a short
// key through.
TEST_F(KeyManagerTest, BlackKeyImport) {
    auto hw = sim::sss::sss_hardware_key_from_settings(nlohmann::json::object());
    std::array<uint8_t, 32> red;
    for (size_t i = 0; i < red.size(); i++) {
        red[i] = (uint8_t)(i * 7);
    }
    auto black = sim::sss::sss_wrap_black_key(hw, sss_test::kCtxWord0, sss_test::kCtxWord1, red);
    ASSERT_EQ(keymgr_load_black_key(black.data(), black.size(), 32), 0);
    ASSERT_TRUE(engine().core().km_key.has_value());
    EXPECT_EQ(*engine().core().km_key, Bytes(red.begin(), red.end()));
    EXPECT_EQ(keymgr_destroy_aes_key(), 0);
    EXPECT_FALSE(km()->key_present());

    std::string log = capture_log([&] {
        EXPECT_EQ(keymgr_load_black_key(nullptr, 48, 32), -8);
        EXPECT_EQ(keymgr_load_black_key(black.data(), 47, 32), -8);
        EXPECT_EQ(keymgr_load_black_key(black.data(), 48, 16), -8);
    });
    EXPECT_NE(log.find("sss_km: "), std::string::npos);
    EXPECT_NE(log.find("bad black key length"), std::string::npos) << log;
    // Wrapped under another root-key context, it does not import.
    auto other = sim::sss::sss_wrap_black_key(hw, 1, 2, red);
    log = capture_log([&] { EXPECT_EQ(keymgr_load_black_key(other.data(), 48, 32), -31); });
    EXPECT_NE(log.find("failed to import blackkey"), std::string::npos) << log;
    EXPECT_NE(log.find("fail to import black key"), std::string::npos) << log;
    EXPECT_FALSE(km()->key_present());
}

// Catches a fault path that returns the wrong status, logs the wrong lines or leaves a key
// in the key manager.
TEST_F(KeyManagerTest, FaultPaths) {
    auto hw = sim::sss::sss_hardware_key_from_settings(nlohmann::json::object());
    std::array<uint8_t, 32> red{};
    auto black = sim::sss::sss_wrap_black_key(hw, sss_test::kCtxWord0, sss_test::kCtxWord1, red);
    uint8_t out[16];
    struct {
        const char *fault;
        bool prf;  // else a black-key load
        int rc;
        std::vector<const char *> log;
        bool key_left = false;
    } cases[] = {
        {"km_prf_key_missing", true, -31, {"Fail to load load key", "fail to run prf"}},
        {"prf_never_done",
         true,
         -13,
         {"timeout when waiting for AES status 0x8", "fail to run prf"}},
        {"km_root_error", false, -31, {"Bad KM status 0x200", "fail to derive root key"}},
        {"km_import_error", false, -31, {"failed to import blackkey", "fail to import black key"}},
        {"km_red_key_error", false, -31, {"fail to load red key"}},
        {"km_red_key_missing", false, -31, {"failed to load red key", "fail to load red key"}},
        // The PRF ignores a failed destroy; the key it could not destroy stays.
        {"km_destroy_fails", true, 0, {"Fail to destroy aes key"}, true},
    };
    for (const auto &c : cases) {
        fault(c.fault);
        std::string log = capture_log([&] {
            int rc = c.prf ? prf(out, 16, 4) : keymgr_load_black_key(black.data(), 48, 32);
            EXPECT_EQ(rc, c.rc) << c.fault;
        });
        for (const char *want : c.log) {
            EXPECT_NE(log.find(want), std::string::npos) << c.fault << ": " << log;
        }
        EXPECT_EQ(km()->key_present(), c.key_left) << c.fault;
        engine().set_fault(c.fault, false);
    }
}

// Catches a verification that goes on with a hash of other than 32 bytes.
TEST_F(KeyManagerTest, Pkcs1VerifyTakesOnlyA32ByteHash) {
    uint8_t buf[64] = {};
    EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(3, buf, 64, buf, 64, buf, 31), ERR_BAD_ARGS);
    EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(3, buf, 64, buf, 64, buf, 33), ERR_BAD_ARGS);
}

// Catches a busy key manager that is not given up after its read budget.
TEST_F(KeyManagerTest, BusyKeyManagerTimesOut) {
    fault("km_busy");
    uint8_t out[16];
    std::string log = capture_log([&] { EXPECT_EQ(prf(out, 16, 4), ERR_TIME_LIMIT); });
    EXPECT_NE(log.find("timeout when waiting for KM idle"), std::string::npos) << log;
    EXPECT_NE(log.find("fail to run prf"), std::string::npos) << log;
}

}  // namespace
