// The SSS engine model at register level: the window's dispatch between units and the key
// manager's status word.
#include "sim/devices/sss/sss_engine.h"

#include <gtest/gtest.h>

#include "sim/devices/sss/keymgr_unit.h"

namespace sim::sss {
namespace {

constexpr uint32_t kKmCmd = 0x2000, kKmStatus = 0x2004, kKmEnable = 0x2800, kKmMode = 0x2200;
constexpr uint32_t kAesCtrl = 0x400, kAesLen = 0x408, kAesIn = 0x410, kAesOut = 0x420;

// Feeds one 16-byte message to the AES registers, word w being 0x01010101 * (w + seed).
void feed16(SssEngine &e, uint32_t seed) {
    e.write32(kAesLen, 16);
    for (uint32_t w = 0; w < 4; w++) {
        e.write32(kAesIn + 4 * w, 0x01010101u * (w + seed));
    }
}

// Enables the key manager, loads the PRF key and switches the AES registers to PRF mode.
void enter_prf_mode(SssEngine &e) {
    e.write32(kKmEnable, 1);
    e.write32(kKmMode, 0);
    e.write32(kKmCmd, 0x1410);
    e.write32(kAesCtrl, 0x4ea0);
}

// Catches status bits cleared by writing zeros, or other bits cleared along with them.
TEST(SssEngineModel, KeyManagerStatusIsWriteOneToClear) {
    SssEngine e(nlohmann::json::object());
    e.write32(kKmEnable, 1);
    e.write32(kKmCmd, 0x1410);  // load the PRF key: done, key present
    EXPECT_EQ(e.read32(kKmStatus), 0x21u);
    e.write32(kKmStatus, 0);
    EXPECT_EQ(e.read32(kKmStatus), 0x21u);
    e.write32(kKmStatus, 1);
    EXPECT_EQ(e.read32(kKmStatus), 0x20u) << "key-present is state, not an event";
    e.write32(kKmCmd, 0x1000);
    EXPECT_EQ(e.read32(kKmStatus), 0x01u);
}

// Catches the PRF mode leaking into the AES unit's registers or the other way round.
TEST(SssEngineModel, AesRegistersBelongToThePrfOnlyInPrfMode) {
    SssEngine e(nlohmann::json::object());
    auto *km = e.unit<KeyManagerUnit>();
    ASSERT_NE(km, nullptr);
    km->record_prf_messages();
    enter_prf_mode(e);
    feed16(e, 1);
    ASSERT_EQ(km->prf_messages().size(), 1u);
    uint32_t out0 = e.read32(kAesOut);
    // Another control word hands the registers back: writes no longer feed the PRF.
    e.write32(kAesCtrl, 0x0f8a);
    feed16(e, 0);
    EXPECT_EQ(km->prf_messages().size(), 1u);
    e.write32(kAesCtrl, 0x4ea0);
    EXPECT_EQ(e.read32(kAesOut), out0);
}

// Catches a model that keeps every derivation input for the program's life: unasked it
// keeps none, asked it keeps those since the request, and a reset forgets them and stops.
TEST(SssEngineModel, PrfMessagesAreKeptOnlyWhenATestAsks) {
    SssEngine e(nlohmann::json::object());
    auto *km = e.unit<KeyManagerUnit>();
    ASSERT_NE(km, nullptr);
    enter_prf_mode(e);
    for (uint32_t i = 0; i < 1000; i++) {
        feed16(e, i);
    }
    EXPECT_TRUE(km->prf_messages().empty());
    km->record_prf_messages();
    feed16(e, 7);
    feed16(e, 8);
    ASSERT_EQ(km->prf_messages().size(), 2u);
    EXPECT_EQ(km->prf_messages()[1][0], 8);
    e.reset();
    EXPECT_TRUE(km->prf_messages().empty());
    enter_prf_mode(e);
    feed16(e, 9);
    EXPECT_TRUE(km->prf_messages().empty());
}

}  // namespace
}  // namespace sim::sss
