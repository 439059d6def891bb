// RSA computed by BoringSSL directly, to check the public-key unit, the RSA paddings and the
// RSA service against: keys made once per process, OAEP-SHA-256 both ways, PKCS #1 v1.5
// SHA-256 signatures.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "tests/common/bytes.h"

namespace velka_test {

struct RsaKey {
    bssl::UniquePtr<RSA> rsa;
    bssl::UniquePtr<EVP_PKEY> pkey;
    Bytes n;  // big-endian, k bytes
    uint32_t e = 0;

    size_t k() const {
        return n.size();
    }
};

// A prime of `bits` bits from the generator, its top two bits set (so that two of them make
// a modulus of twice the bits), with p - 1 prime to e.
inline bssl::UniquePtr<BIGNUM> seeded_prime(std::mt19937_64 &prng, int bits, const BIGNUM *e,
                                            BN_CTX *ctx) {
    Bytes start((size_t)bits / 8);
    for (auto &b : start) {
        b = (uint8_t)prng();
    }
    start[0] |= 0xc0;
    start.back() |= 1;
    bssl::UniquePtr<BIGNUM> p(BN_bin2bn(start.data(), start.size(), nullptr));
    bssl::UniquePtr<BIGNUM> p1(BN_new()), gcd(BN_new());
    for (;;) {
        int prime = 0;
        if (!BN_primality_test(&prime, p.get(), BN_prime_checks_for_generation, ctx, 1, nullptr)) {
            throw std::runtime_error("primality test failed");
        }
        if (prime && BN_sub(p1.get(), p.get(), BN_value_one()) &&
            BN_gcd(gcd.get(), p1.get(), e, ctx) && BN_is_one(gcd.get())) {
            return p;
        }
        BN_add_word(p.get(), 2);
    }
}

// A key of that size and public exponent, the same in every run (its primes come from a
// generator seeded by the size and exponent, so a failure replays), made on first use and
// kept for the process.
inline const RsaKey &rsa_key(int bits, uint32_t e) {
    static std::map<std::pair<int, uint32_t>, std::unique_ptr<RsaKey>> keys;
    auto &slot = keys[{bits, e}];
    if (slot) {
        return *slot;
    }
    std::mt19937_64 prng(((uint64_t)bits << 32) | e);
    bssl::UniquePtr<BN_CTX> ctx(BN_CTX_new());
    bssl::UniquePtr<BIGNUM> bn_e(BN_new()), n(BN_new()), d(BN_new()), phi(BN_new());
    bssl::UniquePtr<BIGNUM> p1(BN_new()), q1(BN_new()), dmp1(BN_new()), dmq1(BN_new());
    bssl::UniquePtr<BIGNUM> iqmp(BN_new());
    BN_set_word(bn_e.get(), e);
    bssl::UniquePtr<BIGNUM> p = seeded_prime(prng, bits / 2, bn_e.get(), ctx.get());
    bssl::UniquePtr<BIGNUM> q = seeded_prime(prng, bits / 2, bn_e.get(), ctx.get());
    bool ok = BN_mul(n.get(), p.get(), q.get(), ctx.get()) &&
              BN_sub(p1.get(), p.get(), BN_value_one()) &&
              BN_sub(q1.get(), q.get(), BN_value_one()) &&
              BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) &&
              BN_mod_inverse(d.get(), bn_e.get(), phi.get(), ctx.get()) &&
              BN_nnmod(dmp1.get(), d.get(), p1.get(), ctx.get()) &&
              BN_nnmod(dmq1.get(), d.get(), q1.get(), ctx.get()) &&
              BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get());
    auto key = std::make_unique<RsaKey>();
    key->rsa.reset(RSA_new());
    ok = ok && RSA_set0_key(key->rsa.get(), n.release(), bn_e.release(), d.release()) &&
         RSA_set0_factors(key->rsa.get(), p.release(), q.release()) &&
         RSA_set0_crt_params(key->rsa.get(), dmp1.release(), dmq1.release(), iqmp.release()) &&
         RSA_check_key(key->rsa.get());
    if (!ok) {
        throw std::runtime_error("RSA key construction failed");
    }
    key->pkey.reset(EVP_PKEY_new());
    EVP_PKEY_set1_RSA(key->pkey.get(), key->rsa.get());
    key->n.resize(RSA_size(key->rsa.get()));
    BN_bn2bin_padded(key->n.data(), key->n.size(), RSA_get0_n(key->rsa.get()));
    key->e = e;
    slot = std::move(key);
    return *slot;
}

inline Bytes sha256(const Bytes &data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// An EVP_PKEY_CTX set for OAEP with SHA-256, MGF1-SHA-256 and an empty label.
inline bssl::UniquePtr<EVP_PKEY_CTX> oaep_ctx(const RsaKey &key, bool encrypt) {
    bssl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    bool ok = ctx &&
              (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
    return ok ? std::move(ctx) : nullptr;
}

// The plaintext, or nullopt when the ciphertext does not decrypt.
inline std::optional<Bytes> ref_oaep_decrypt(const RsaKey &key, const Bytes &ct) {
    auto ctx = oaep_ctx(key, false);
    Bytes out(key.k());
    size_t out_len = out.size();
    if (!ctx || !EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, ct.data(), ct.size())) {
        return std::nullopt;
    }
    out.resize(out_len);
    return out;
}

// The signature of a SHA-256 hash (or, with NID_sha1, of a 20-byte SHA-1 hash).
inline Bytes ref_sign(const RsaKey &key, const Bytes &hash, int nid = NID_sha256) {
    Bytes sig(key.k());
    unsigned sig_len = 0;
    if (!RSA_sign(nid, hash.data(), hash.size(), sig.data(), &sig_len, key.rsa.get())) {
        throw std::runtime_error("RSA_sign failed");
    }
    sig.resize(sig_len);
    return sig;
}

// A SHA-256 hash, its signature s, and s + n: the first hash of a counter whose s + n
// still fits in k bytes.
struct SignedPlusN {
    Bytes hash, sig, sig_plus_n;
};

inline SignedPlusN signed_plus_modulus(const RsaKey &key) {
    SignedPlusN out;
    bssl::UniquePtr<BIGNUM> sum(BN_new());
    for (uint32_t i = 0; i < 1000; i++) {
        out.hash = sha256(Bytes{(uint8_t)i, (uint8_t)(i >> 8), 0x2b, 0x6e});
        out.sig = ref_sign(key, out.hash);
        out.sig_plus_n.assign(key.k(), 0);
        if (BN_bin2bn(out.sig.data(), out.sig.size(), sum.get()) &&
            BN_add(sum.get(), sum.get(), RSA_get0_n(key.rsa.get())) &&
            BN_bn2bin_padded(out.sig_plus_n.data(), out.sig_plus_n.size(), sum.get())) {
            return out;
        }
    }
    throw std::runtime_error("no signature with s + n below 2^(8k)");
}

}  // namespace velka_test
