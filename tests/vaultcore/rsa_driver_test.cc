// The engine driver's RSA: the public-key unit's exponentiation and the OAEP and PKCS #1
// v1.5 paddings against the SSS engine model in one process, checked against BoringSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/vaultcore/crypto/sss/pke.h"
#include "app/vaultcore/crypto/sss/rsa.h"
#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "platform/rt/log_stream.h"
#include "sim/devices/sss/pke_unit.h"
#include "tests/common/rsa_reference.h"
#include "tests/common/sss_test_engine.h"
#include "tests/common/test_random.h"

namespace {

using velka_test::Bytes;
using velka_test::random_bytes;
using velka_test::ref_oaep_decrypt;
using velka_test::ref_sign;
using velka_test::rsa_key;
using velka_test::RsaKey;
using velka_test::sha256;

std::string capture_log(const std::function<void()> &fn) {
    testing::internal::CaptureStderr();
    fn();
    velka_rt::log_stream_flush();
    return testing::internal::GetCapturedStderr();
}

Bytes bn_be(const BIGNUM *v, size_t len) {
    Bytes out(len);
    BN_bn2bin_padded(out.data(), len, v);
    return out;
}

// base^exponent mod n by BoringSSL.
Bytes ref_mod_exp(const Bytes &base, const BIGNUM *exponent, const RsaKey &key) {
    bssl::UniquePtr<BIGNUM> b(BN_bin2bn(base.data(), base.size(), nullptr)), r(BN_new());
    bssl::UniquePtr<BN_CTX> ctx(BN_CTX_new());
    BN_mod_exp(r.get(), b.get(), exponent, RSA_get0_n(key.rsa.get()), ctx.get());
    return bn_be(r.get(), key.k());
}

class RsaDriver : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = &sss_test::Engine::get();
    }
    // The driver never makes the unit refuse a step.
    void TearDown() override {
        for (const std::string &e : pke()->errors()) {
            ADD_FAILURE() << "model error: " << e;
        }
        engine_->model().set_fault("busy_reads", 0);
    }
    sim::sss::PkeUnit *pke() {
        return engine_->model().unit<sim::sss::PkeUnit>();
    }
    int encrypt(const RsaKey &key, const Bytes &pt, Bytes *ct) {
        ct->assign(key.k(), 0);
        return crypto_rsaes_oaep_enc_sha256(key.e, key.n.data(), key.k(), pt.data(), pt.size(),
                                            ct->data(), ct->size());
    }
    int verify(const RsaKey &key, const Bytes &sig, const Bytes &hash) {
        return crypto_rsassa_pkcs1_v1_5_verify_sha256(key.e, key.n.data(), key.k(), sig.data(),
                                                      sig.size(), hash.data(), hash.size());
    }
    // Whether any register of the unit's operand slots was written since logging started.
    bool slot_written() {
        for (const sim::Access &a : engine_->model().access_log()) {
            if (a.write && a.offset >= sim::sss::kPkeSlots &&
                a.offset < sim::sss::kPkeSlots + 8 * sim::sss::kPkeSlotSize) {
                return true;
            }
        }
        return false;
    }

    sss_test::Engine *engine_ = nullptr;
};

struct KeySize {
    int bits;
    uint32_t e;
};
const KeySize kServedKeys[] = {{1024, 3},     {1024, 65537}, {2048, 3},
                               {2048, 65537}, {3072, 3},     {3072, 65537}};

// Catches a wrong encoding, mask, byte order or exponentiation at any served size: an RFC
// 8017 decoder opens the shortest and the longest plaintext, one byte more is refused,
// and the seed is fresh each time.
TEST_F(RsaDriver, OaepCiphertextsDecryptWithBoringSsl) {
    for (const KeySize &ks : kServedKeys) {
        const RsaKey &key = rsa_key(ks.bits, ks.e);
        SCOPED_TRACE(std::to_string(ks.bits) + " bits, e " + std::to_string(ks.e));
        for (size_t len : {(size_t)0, key.k() - 66}) {
            Bytes pt = random_bytes(len), ct;
            ASSERT_EQ(encrypt(key, pt, &ct), 0) << len;
            EXPECT_EQ(ref_oaep_decrypt(key, ct), pt) << len;
        }
        Bytes ct;
        EXPECT_EQ(encrypt(key, Bytes(key.k() - 65, 0x61), &ct), ERR_BAD_ARGS);
        Bytes pt = random_bytes(32), ct1, ct2;
        ASSERT_EQ(encrypt(key, pt, &ct1), 0);
        ASSERT_EQ(encrypt(key, pt, &ct2), 0);
        EXPECT_NE(ct1, ct2);
        EXPECT_EQ(ref_oaep_decrypt(key, ct2), pt);
    }
}

// Catches the refusals that protect the encoding buffer and the caller's output: a modulus
// shorter than OAEP's overhead (whose length test would wrap), a 4096-bit modulus (beyond
// the 384-byte buffers), an output shorter than the modulus, and an even modulus, each
// before any operand slot is loaded.
TEST_F(RsaDriver, OaepRefusesBeforeTouchingTheUnit) {
    const RsaKey &key = rsa_key(2048, 65537);
    Bytes even = key.n;
    even.back() &= 0xfe;
    Bytes n64(64, 0xc5), n512(512, 0xc5);
    struct {
        const char *what;
        const Bytes &n;
        size_t pt_len, ct_len;
    } cases[] = {
        {"k 64 < 66", n64, 0, 64},       {"k 64, longer plaintext", n64, 10, 64},
        {"k 512", n512, 32, 512},        {"ct_len k - 1", key.n, 32, 255},
        {"even modulus", even, 32, 256},
    };
    for (const auto &c : cases) {
        Bytes pt(c.pt_len, 0x70), ct(c.ct_len + 16, 0xee);
        engine_->model().clear_log();
        engine_->model().set_logging(true);
        EXPECT_EQ(crypto_rsaes_oaep_enc_sha256(65537, c.n.data(), c.n.size(), pt.data(), pt.size(),
                                               ct.data(), c.ct_len),
                  ERR_BAD_ARGS)
            << c.what;
        engine_->model().set_logging(false);
        EXPECT_FALSE(slot_written()) << c.what;
        EXPECT_EQ(ct, Bytes(c.ct_len + 16, 0xee)) << c.what << ": output written";
    }
    uint8_t n_short[32] = {0xc5}, out[32] = {};
    EXPECT_EQ(rsa_oaep_sha256_encrypt(3, n_short, sizeof(n_short), out, 0, out), ERR_BAD_ARGS);
}

// Catches a wrong slot layout, a truncated or unpadded result, or an exponent taken from the
// wrong word: the unit's power equals BoringSSL's for a random base, for e = 1 with a base
// above n (reduced), and for a result with leading zero bytes.
TEST_F(RsaDriver, ModExpMatchesBoringSsl) {
    const RsaKey &key = rsa_key(2048, 65537);
    const BIGNUM *d = RSA_get0_d(key.rsa.get());
    // y = 0x0000...01ab: y^d is a base whose e-th power has leading zero bytes.
    Bytes y(key.k(), 0);
    y[key.k() - 2] = 0x01;
    y[key.k() - 1] = 0xab;
    Bytes random_base = random_bytes(key.k());
    random_base[0] = 0;
    struct {
        const char *what;
        uint32_t e;
        Bytes base;
    } cases[] = {
        {"e 65537, random base", 65537, random_base},
        {"e 1, base above n", 1, Bytes(key.k(), 0xff)},
        {"leading zero bytes", 65537, ref_mod_exp(y, d, key)},
    };
    for (const auto &c : cases) {
        bssl::UniquePtr<BIGNUM> e(BN_new());
        BN_set_word(e.get(), c.e);
        Bytes out(key.k(), 0xee);
        ASSERT_EQ(pke_mod_exp(c.e, key.n.data(), key.k(), c.base.data(), c.base.size(), out.data(),
                              out.size()),
                  0)
            << c.what;
        EXPECT_EQ(out, ref_mod_exp(c.base, e.get(), key)) << c.what;
    }
    Bytes out(key.k());
    ASSERT_EQ(pke_mod_exp(65537, key.n.data(), key.k(), cases[2].base.data(), key.k(), out.data(),
                          out.size()),
              0);
    EXPECT_EQ(out, y);
}

// Catches sizes the unit doesn't serve reaching it, and the refusal's log line.
TEST_F(RsaDriver, ModExpRefusesBadSizes) {
    Bytes n(512, 0xc5), base(512, 1), out(512);
    struct {
        uint32_t e;
        size_t n_len, base_len, out_len;
        bool logs;
    } cases[] = {
        {65537, 200, 200, 200, true},
        {65537, 256, 255, 256, false},
        {65537, 256, 256, 255, false},
        {0, 256, 256, 256, false},
    };
    for (const auto &c : cases) {
        std::string log = capture_log([&] {
            EXPECT_EQ(
                pke_mod_exp(c.e, n.data(), c.n_len, base.data(), c.base_len, out.data(), c.out_len),
                ERR_BAD_ARGS);
        });
        EXPECT_EQ(log.find("pke: ") != std::string::npos &&
                      log.find("Modulus size (200) not supported") != std::string::npos,
                  c.logs)
            << log;
    }
}

// Catches a driver that reads the result before the unit is done.
TEST_F(RsaDriver, WaitsForABusyUnit) {
    ASSERT_TRUE(engine_->model().set_fault("busy_reads", 40));
    const RsaKey &key = rsa_key(2048, 65537);
    Bytes pt = random_bytes(48), ct;
    ASSERT_EQ(encrypt(key, pt, &ct), 0);
    EXPECT_EQ(ref_oaep_decrypt(key, ct), pt);
}

// Catches verification that accepts what RFC 8017 rejects, refuses what it accepts, or
// answers a size the unit refuses according to the signature's value.
TEST_F(RsaDriver, VerificationTable) {
    const RsaKey &key = rsa_key(2048, 65537);
    Bytes msg = random_bytes(100);
    Bytes hash = sha256(msg);
    Bytes sig = ref_sign(key, hash);
    Bytes flipped = sig;
    flipped[100] ^= 0x08;
    Bytes sha1_hash(20, 0x11);
    Bytes sig_sha1 = ref_sign(key, sha1_hash, NID_sha1);
    velka_test::SignedPlusN plus_n = velka_test::signed_plus_modulus(key);
    struct {
        const char *what;
        Bytes sig, hash;
        int want;
    } cases[] = {
        {"valid", sig, hash, 0},
        {"one bit flipped", flipped, hash, ERR_INVALID},
        {"wrong hash", sig, sha256(hash), ERR_INVALID},
        {"SHA-1 DigestInfo", sig_sha1, hash, ERR_INVALID},
        {"signature one byte short", Bytes(sig.begin() + 1, sig.end()), hash, ERR_BAD_ARGS},
        {"s + n", plus_n.sig_plus_n, plus_n.hash, ERR_INVALID},
        {"hash of 31 bytes", sig, Bytes(hash.begin(), hash.end() - 1), ERR_BAD_ARGS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(verify(key, c.sig, c.hash), c.want) << c.what;
    }
    // The same signature below n still verifies: s + n is refused for its range alone.
    EXPECT_EQ(verify(key, plus_n.sig, plus_n.hash), 0);

    // What the unit refuses is refused whatever the signature's value: a signature at or
    // above n gets the same status and log line as one below it.
    Bytes n200(200, 0xc5), n300(300, 0xc5), n512(512, 0xc5), n256(256, 0xc5), even(256, 0xc4);
    struct {
        uint32_t e;
        const Bytes &n;
        uint8_t sig_byte;  // 0x01: below n, 0xff: above it
        const char *line;  // expected in the log, or nullptr for none
    } refused[] = {
        {65537, n200, 0x01, "Modulus size (200) not supported"},
        {65537, n200, 0xff, "Modulus size (200) not supported"},
        {65537, n300, 0xff, "Modulus size (300) not supported"},
        {65537, n512, 0x01, nullptr},
        {65537, n512, 0xff, nullptr},
        {0, n256, 0xff, nullptr},
        {65537, even, 0xff, "Modulus is even"},
    };
    for (const auto &c : refused) {
        size_t k = c.n.size();
        SCOPED_TRACE("k " + std::to_string(k) + ", e " + std::to_string(c.e) + ", signature " +
                     std::to_string(c.sig_byte));
        Bytes s(k, c.sig_byte);
        std::string log = capture_log([&] {
            EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(c.e, c.n.data(), k, s.data(), k,
                                                             hash.data(), 32),
                      ERR_BAD_ARGS);
        });
        if (c.line != nullptr) {
            EXPECT_NE(log.find("pke: "), std::string::npos) << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// Catches verification at the other served sizes (the encoding's padding length depends on k).
TEST_F(RsaDriver, VerifiesAtEveryServedSize) {
    for (const KeySize &ks : kServedKeys) {
        const RsaKey &key = rsa_key(ks.bits, ks.e);
        Bytes hash = sha256(random_bytes(20));
        EXPECT_EQ(verify(key, ref_sign(key, hash), hash), 0) << ks.bits << " " << ks.e;
    }
}

// ---- Wiping: the OAEP encoding and its seed must not stay behind on the stack.

constexpr size_t kScanLen = 32 * 1024;

// A copy of the stack below the caller's frame, where the frames of its earlier calls lay.
__attribute__((noinline)) Bytes stack_below() {
    volatile uint8_t area[kScanLen];
    Bytes copy(kScanLen);
    for (size_t i = 0; i < kScanLen; i++) {
        copy[i] = area[i];
    }
    return copy;
}

bool holds(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Leaves a pattern in a dead stack buffer, as an unwiped encoding would.
__attribute__((noinline)) void leave_on_stack(const Bytes &pattern) {
    uint8_t buf[512];
    memcpy(buf, pattern.data(), pattern.size());
    asm volatile("" : : "r"(buf) : "memory");
}

__attribute__((noinline)) int encrypt_below(const RsaKey &key, const Bytes &pt, Bytes *ct) {
    ct->assign(key.k(), 0);
    return crypto_rsaes_oaep_enc_sha256(key.e, key.n.data(), key.k(), pt.data(), pt.size(),
                                        ct->data(), ct->size());
}

// MGF1-SHA-256, written out here as RFC 8017 B.2.1 gives it.
Bytes mgf1(const Bytes &seed, size_t len) {
    Bytes out;
    for (uint32_t c = 0; out.size() < len; c++) {
        Bytes in = seed;
        for (int s = 24; s >= 0; s -= 8) {
            in.push_back((uint8_t)(c >> s));
        }
        Bytes h = sha256(in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

// Catches an encoding buffer or seed left unwiped: after an encryption, the stack holds
// neither EM (recovered with the private key) nor the seed, while a pattern left the same
// way is found, which shows that the scan sees that stack.
TEST_F(RsaDriver, OaepLeavesNoEncodingOnTheStack) {
    const RsaKey &key = rsa_key(2048, 65537);
    Bytes marker = random_bytes(384);
    leave_on_stack(marker);
    if (!holds(stack_below(), Bytes(marker.begin() + 100, marker.begin() + 132))) {
        GTEST_SKIP() << "this build keeps dead frames where the scan can't see them";
    }
    Bytes pt = random_bytes(64), ct;
    int rc = encrypt_below(key, pt, &ct);
    Bytes stack = stack_below();  // before any other call reuses those frames
    ASSERT_EQ(rc, 0);
    // EM = ct^d mod n; its seed = maskedSeed XOR MGF1(maskedDB).
    Bytes em = ref_mod_exp(ct, RSA_get0_d(key.rsa.get()), key);
    Bytes seed(em.begin() + 1, em.begin() + 33);
    Bytes mask = mgf1(Bytes(em.begin() + 33, em.end()), 32);
    for (size_t i = 0; i < 32; i++) {
        seed[i] ^= mask[i];
    }
    EXPECT_FALSE(holds(stack, Bytes(em.begin() + 1, em.begin() + 33))) << "EM's start";
    EXPECT_FALSE(holds(stack, Bytes(em.end() - 32, em.end()))) << "EM's end";
    EXPECT_FALSE(holds(stack, seed)) << "the seed";
    EXPECT_EQ(ref_oaep_decrypt(key, ct), pt);
}

}  // namespace
