// The public-key unit of the SSS engine model, driven through its registers: the four steps
// against BoringSSL's modular exponentiation, its use of the r^2 the driver loads, the
// refused steps, and the busy bit.
#include "sim/devices/sss/pke_unit.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace sim::sss {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kParams = 0x82440;
constexpr uint32_t kConfig2048 = 0x30f;
constexpr int kE2048 = 5120;
constexpr size_t kLen = 256;

struct StepRegs {
    uint32_t cmd;
    uint32_t operands;
};
constexpr StepRegs kStepSequence[] = {
    {0x3011, 0x02030004}, {0x3411, 0x04010005}, {0x3111, 0x05000006}, {0x3211, 0x06000007}};

bssl::UniquePtr<BIGNUM> bn(const Bytes &be) {
    return bssl::UniquePtr<BIGNUM>(BN_bin2bn(be.data(), be.size(), nullptr));
}

Bytes be(const BIGNUM *v, size_t len) {
    Bytes out(len);
    EXPECT_TRUE(BN_bn2bin_padded(out.data(), len, v));
    return out;
}

// An odd 2048-bit modulus (not a product of primes: the unit does not care) and a base.
Bytes random_odd(size_t len) {
    Bytes b(len);
    RAND_bytes(b.data(), b.size());
    b[0] |= 0x80;
    b[len - 1] |= 1;
    return b;
}

class PkeModel : public ::testing::Test {
protected:
    SssEngine engine{nlohmann::json::object()};
    PkeUnit *unit() {
        return engine.unit<PkeUnit>();
    }

    void load(uint32_t slot, const Bytes &big_endian) {
        size_t words = big_endian.size() / 4;
        for (size_t i = 0; i < 144; i++) {
            uint32_t w = 0;
            if (i < words) {
                const uint8_t *p = big_endian.data() + big_endian.size() - 4 * (i + 1);
                w = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
            }
            engine.write32(kPkeSlots + kPkeSlotSize * slot + 4 * (uint32_t)i, w);
        }
    }
    void step(uint32_t cmd, uint32_t operands, uint32_t params = kParams) {
        engine.write32(kPkeOperands, operands);
        engine.write32(kPkeParams, params);
        engine.write32(kPkeCmd, cmd);
    }
    // base^e mod n through the four steps, with r2 as slot 3.
    Bytes mod_exp(const Bytes &n, uint32_t e, const Bytes &base, const Bytes &r2) {
        engine.write32(kPkeConfig, kConfig2048);
        load(0, n);
        load(1, {(uint8_t)(e >> 24), (uint8_t)(e >> 16), (uint8_t)(e >> 8), (uint8_t)e});
        load(2, base);
        load(3, r2);
        for (const StepRegs &s : kStepSequence) {
            step(s.cmd, s.operands);
        }
        return unit()->slot_be(7, n.size());
    }
    // 2^exponent mod n.
    Bytes pow2_mod(const Bytes &n, int exponent) {
        bssl::UniquePtr<BIGNUM> r(BN_new()), two(BN_new()), p(BN_new());
        bssl::UniquePtr<BN_CTX> ctx(BN_CTX_new());
        BN_set_word(two.get(), 2);
        BN_set_word(p.get(), (BN_ULONG)exponent);
        EXPECT_TRUE(BN_mod_exp(r.get(), two.get(), p.get(), bn(n).get(), ctx.get()));
        return be(r.get(), n.size());
    }
    Bytes reference(const Bytes &n, uint32_t e, const Bytes &base) {
        bssl::UniquePtr<BIGNUM> r(BN_new()), p(BN_new());
        bssl::UniquePtr<BN_CTX> ctx(BN_CTX_new());
        BN_set_word(p.get(), e);
        EXPECT_TRUE(BN_mod_exp(r.get(), bn(base).get(), p.get(), bn(n).get(), ctx.get()));
        return be(r.get(), n.size());
    }
};

// Catches a unit that computes r^2 itself instead of using slot 3: only the right constant
// gives the right power.
TEST_F(PkeModel, UsesTheR2InSlotThree) {
    Bytes n = random_odd(kLen), base = random_odd(kLen);
    base[0] &= 0x3f;
    Bytes right = pow2_mod(n, kE2048);
    Bytes swapped = right;
    std::reverse(swapped.begin(), swapped.end());
    struct {
        const char *what;
        Bytes r2;
        bool matches;
    } cases[] = {
        {"2^5120 mod n", right, true},
        {"2^5118 mod n", pow2_mod(n, kE2048 - 2), false},
        {"2^4096 mod n", pow2_mod(n, 4096), false},
        {"bytes reversed", swapped, false},
    };
    for (uint32_t e : {3u, 65537u}) {
        Bytes want = reference(n, e, base);
        for (const auto &c : cases) {
            EXPECT_EQ(mod_exp(n, e, base, c.r2) == want, c.matches) << c.what << ", e " << e;
        }
    }
    EXPECT_TRUE(unit()->errors().empty());
}

// Catches a refused step that leaves stale data in its destination or goes unrecorded.
TEST_F(PkeModel, RefusedStepsWriteZerosAndRecordAnError) {
    Bytes n = random_odd(kLen);
    Bytes even = n;
    even[kLen - 1] &= 0xfe;
    struct {
        const char *what;
        uint32_t config;
        const Bytes &modulus;
        uint32_t cmd, operands, params;
        const char *error;
    } cases[] = {
        {"unknown operand word", kConfig2048, n, 0x3011, 0x02030006, kParams, "unknown"},
        {"unknown command", kConfig2048, n, 0x3012, 0x02030004, kParams, "unknown"},
        {"parameter word", kConfig2048, n, 0x3011, 0x02030004, 0x82441, "parameter word"},
        {"no configuration", 0x30e, n, 0x3011, 0x02030004, kParams, "no configuration"},
        {"even modulus", kConfig2048, even, 0x3011, 0x02030004, kParams, "even"},
    };
    for (const auto &c : cases) {
        unit()->clear_errors();
        engine.write32(kPkeConfig, c.config);
        load(0, c.modulus);
        load(2, random_odd(kLen));
        load(3, random_odd(kLen));
        uint32_t dst = c.operands & 0xff;
        load(dst, Bytes(kLen, 0x5a));
        step(c.cmd, c.operands, c.params);
        EXPECT_EQ(unit()->slot_be(dst, kLen), Bytes(kLen, 0)) << c.what;
        ASSERT_EQ(unit()->errors().size(), 1u) << c.what;
        EXPECT_NE(unit()->errors()[0].find(c.error), std::string::npos) << unit()->errors()[0];
    }
    engine.write32(kPkeConfig, 0x30e);
    EXPECT_EQ(engine.read32(kPkeConfig), 0u) << "an unknown configuration word is not kept";
}

// Catches a busy bit that never clears, or one that ignores the setting.
TEST_F(PkeModel, BusyBitReadsOneForTheConfiguredReads) {
    ASSERT_TRUE(engine.set_fault("busy_reads", 3));
    step(0x3211, 0x06000007);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(engine.read32(kPkeCmd) & 1u, 1u) << i;
    }
    EXPECT_EQ(engine.read32(kPkeCmd) & 1u, 0u);
    EXPECT_EQ(engine.read32(kPkeCmd) & 1u, 0u);
}

}  // namespace
}  // namespace sim::sss
