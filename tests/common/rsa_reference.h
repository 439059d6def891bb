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

// A key of that size and public exponent, generated on first use and kept for the process.
inline const RsaKey &rsa_key(int bits, uint32_t e) {
    static std::map<std::pair<int, uint32_t>, std::unique_ptr<RsaKey>> keys;
    auto &slot = keys[{bits, e}];
    if (!slot) {
        auto key = std::make_unique<RsaKey>();
        key->rsa.reset(RSA_new());
        bssl::UniquePtr<BIGNUM> bn_e(BN_new());
        if (!BN_set_word(bn_e.get(), e) ||
            !RSA_generate_key_ex(key->rsa.get(), bits, bn_e.get(), nullptr)) {
            throw std::runtime_error("RSA key generation failed");
        }
        key->pkey.reset(EVP_PKEY_new());
        EVP_PKEY_set1_RSA(key->pkey.get(), key->rsa.get());
        key->n.resize(RSA_size(key->rsa.get()));
        BN_bn2bin_padded(key->n.data(), key->n.size(), RSA_get0_n(key->rsa.get()));
        key->e = e;
        slot = std::move(key);
    }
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

// s + n as k bytes, or nullopt when the sum needs more.
inline std::optional<Bytes> plus_modulus(const RsaKey &key, const Bytes &s) {
    bssl::UniquePtr<BIGNUM> sum(BN_bin2bn(s.data(), s.size(), nullptr));
    BN_add(sum.get(), sum.get(), RSA_get0_n(key.rsa.get()));
    Bytes out(key.k());
    if (!BN_bn2bin_padded(out.data(), out.size(), sum.get())) {
        return std::nullopt;
    }
    return out;
}

}  // namespace velka_test
