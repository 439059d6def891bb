// Cryptograms and keyboxes computed by BoringSSL directly, from the format alone (P-256
// ECDH, HMAC-SHA-256, HKDF-Expand, AES-256-GCM), to check the cryptogram and keybox
// services against: a sealer, an opener and a keybox builder. Keys are raw: private keys
// 32 bytes big-endian, public keys X || Y (64 bytes).
#pragma once

#include <openssl/aead.h>
#include <openssl/bn.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/ecdh.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/nid.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "tests/common/bytes.h"

namespace velka_test {

// The simulated device's key (the anchor peer's default) and the keybox signer of
// sim/boards/vaultcore/keybox_signer.pem.
inline constexpr char kDevicePrivateKey[] =
    "0d9ba286ee246712bf87448b0d12c7a75d5dacf8dbd5ef1b259a4ebbb8f3594c";
inline constexpr char kSignerPrivateKey[] =
    "c07b97ec5346060effa8fce90f4230234ed1a686e1cce08706dc7e0889c25dd4";

inline const EC_GROUP *p256_group() {
    return EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
}

inline bssl::UniquePtr<EC_KEY> p256_key(const Bytes &priv) {
    bssl::UniquePtr<EC_KEY> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    bssl::UniquePtr<BIGNUM> bn(BN_bin2bn(priv.data(), priv.size(), nullptr));
    if (!key || !bn || !EC_KEY_set_private_key(key.get(), bn.get())) {
        throw std::runtime_error("p256_key: bad private key");
    }
    return key;
}

inline Bytes p256_point_bytes(const EC_POINT *point) {
    uint8_t enc[65];
    if (EC_POINT_point2oct(p256_group(), point, POINT_CONVERSION_UNCOMPRESSED, enc, sizeof(enc),
                           nullptr) != sizeof(enc)) {
        throw std::runtime_error("p256_point_bytes: encoding failed");
    }
    return Bytes(enc + 1, enc + sizeof(enc));
}

inline Bytes p256_public(const Bytes &priv) {
    bssl::UniquePtr<EC_KEY> key = p256_key(priv);
    bssl::UniquePtr<EC_POINT> point(EC_POINT_new(p256_group()));
    EC_POINT_mul(p256_group(), point.get(), EC_KEY_get0_private_key(key.get()), nullptr, nullptr,
                 nullptr);
    return p256_point_bytes(point.get());
}

// A fresh key pair: the private key, and its public key in *pub when asked.
inline Bytes p256_generate(Bytes *pub = nullptr) {
    bssl::UniquePtr<EC_KEY> key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    EC_KEY_generate_key(key.get());
    Bytes priv(32);
    BN_bn2bin_padded(priv.data(), priv.size(), EC_KEY_get0_private_key(key.get()));
    if (pub != nullptr) {
        *pub = p256_point_bytes(EC_KEY_get0_public_key(key.get()));
    }
    return priv;
}

// Whether X || Y is a point of the curve.
inline bool p256_on_curve(const Bytes &pub) {
    Bytes enc = concat({0x04}, pub);
    bssl::UniquePtr<EC_POINT> point(EC_POINT_new(p256_group()));
    return EC_POINT_oct2point(p256_group(), point.get(), enc.data(), enc.size(), nullptr) == 1;
}

// The X coordinate of priv * peer.
inline Bytes p256_ecdh(const Bytes &priv, const Bytes &peer_pub) {
    Bytes enc = concat({0x04}, peer_pub);
    bssl::UniquePtr<EC_POINT> point(EC_POINT_new(p256_group()));
    if (!EC_POINT_oct2point(p256_group(), point.get(), enc.data(), enc.size(), nullptr)) {
        throw std::runtime_error("p256_ecdh: peer key not on the curve");
    }
    Bytes z(32);
    ECDH_compute_key(z.data(), z.size(), point.get(), p256_key(priv).get(), nullptr);
    return z;
}

inline Bytes hmac_sha256(const Bytes &key, const Bytes &msg) {
    Bytes out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), key.size(), msg.data(), msg.size(), out.data(), &len);
    return out;
}

inline Bytes hkdf_expand_32(const Bytes &prk, const Bytes &info) {
    Bytes out(32);
    HKDF_expand(out.data(), out.size(), EVP_sha256(), prk.data(), prk.size(), info.data(),
                info.size());
    return out;
}

inline Bytes gcm256_seal(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &pt) {
    bssl::ScopedEVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), key.data(), key.size(), 16, nullptr);
    Bytes out(pt.size() + 16);
    size_t len = 0;
    EVP_AEAD_CTX_seal(ctx.get(), out.data(), &len, out.size(), nonce.data(), nonce.size(),
                      pt.data(), pt.size(), aad.data(), aad.size());
    return out;
}

inline std::optional<Bytes> gcm256_open(const Bytes &key, const Bytes &nonce, const Bytes &aad,
                                        const Bytes &sealed) {
    bssl::ScopedEVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), key.data(), key.size(), 16, nullptr);
    Bytes out(sealed.size());
    size_t len = 0;
    if (!EVP_AEAD_CTX_open(ctx.get(), out.data(), &len, out.size(), nonce.data(), nonce.size(),
                           sealed.data(), sealed.size(), aad.data(), aad.size())) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// info(label) = label || 0 || 0x04 || sender || 0x04 || recipient || 0xff.
inline Bytes iecs_info(const char *label6, const Bytes &sender_pub, const Bytes &recipient_pub) {
    Bytes info(label6, label6 + 6);
    info.push_back(0);
    info = concat(concat(concat(info, {0x04}), sender_pub), concat({0x04}, recipient_pub));
    info.push_back(0xff);
    return info;
}

// The salt: bytes 130 to 143 of the cryptogram, then 50 zeros.
inline Bytes iecs_salt(const Bytes &header) {
    Bytes salt(header.begin() + 130, header.begin() + 144);
    salt.resize(64, 0);
    return salt;
}

// The cryptogram of plain from the sender (private and public key) to the recipient's
// public key with this ephemeral key pair.
inline Bytes ref_iecs_seal_with(const Bytes &sender_priv, const Bytes &sender_pub,
                                const Bytes &recipient_pub, const Bytes &ephemeral_priv,
                                const Bytes &ephemeral_pub, const Bytes &plain,
                                uint64_t counter = 0) {
    Bytes c = concat(concat({0x04}, sender_pub), concat({0x04}, ephemeral_pub));
    for (int i = 0; i < 8; i++) {
        c.push_back((uint8_t)(counter >> (8 * i)));
    }
    c = concat(c, u32s({(uint32_t)plain.size()}));
    c.resize(144, 0);  // reserved
    Bytes z =
        concat(p256_ecdh(ephemeral_priv, recipient_pub), p256_ecdh(sender_priv, recipient_pub));
    Bytes prk = hmac_sha256(iecs_salt(c), z);
    Bytes k = hkdf_expand_32(prk, iecs_info("\x01"
                                            "crypt",
                                            sender_pub, recipient_pub));
    Bytes kiv = hkdf_expand_32(prk, iecs_info("\x02"
                                              "IVgen",
                                              sender_pub, recipient_pub));
    Bytes nonce = hmac_sha256(kiv, plain);
    nonce.resize(12);
    Bytes aad = c;
    c = concat(c, nonce);
    return concat(c, gcm256_seal(k, nonce, aad, plain));
}

// The cryptogram of plain from the sender's private key to the recipient's public key with
// this ephemeral private key.
inline Bytes ref_iecs_seal(const Bytes &sender_priv, const Bytes &recipient_pub,
                           const Bytes &ephemeral_priv, const Bytes &plain, uint64_t counter = 0) {
    return ref_iecs_seal_with(sender_priv, p256_public(sender_priv), recipient_pub, ephemeral_priv,
                              p256_public(ephemeral_priv), plain, counter);
}

// Opens a cryptogram for the recipient's private key (its public key computed here unless
// given): the plaintext, or nullopt when it does not open. The sender is whoever the
// cryptogram names (bytes 1 to 64).
inline std::optional<Bytes> ref_iecs_open(const Bytes &recipient_priv, const Bytes &c,
                                          const Bytes *recipient_pub = nullptr) {
    if (c.size() < 172 || c[0] != 0x04 || c[65] != 0x04 || word_at(c, 138) + 172ull != c.size()) {
        return std::nullopt;
    }
    Bytes sender_pub(c.begin() + 1, c.begin() + 65);
    Bytes ephemeral_pub(c.begin() + 66, c.begin() + 130);
    if (!p256_on_curve(sender_pub) || !p256_on_curve(ephemeral_pub)) {
        return std::nullopt;
    }
    Bytes z =
        concat(p256_ecdh(recipient_priv, ephemeral_pub), p256_ecdh(recipient_priv, sender_pub));
    Bytes prk = hmac_sha256(iecs_salt(c), z);
    Bytes k = hkdf_expand_32(
        prk, iecs_info("\x01"
                       "crypt",
                       sender_pub, recipient_pub ? *recipient_pub : p256_public(recipient_priv)));
    return gcm256_open(k, Bytes(c.begin() + 144, c.begin() + 156),
                       Bytes(c.begin(), c.begin() + 144), Bytes(c.begin() + 156, c.end()));
}

// A keybox: the body key sealed from the signer to the recipient, the body nonce, then the
// body sealed under the body key without associated data.
inline Bytes ref_keybox(const Bytes &signer_priv, const Bytes &recipient_pub, const Bytes &body_key,
                        const Bytes &body_nonce, const Bytes &body) {
    Bytes header = ref_iecs_seal(signer_priv, recipient_pub, p256_generate(), body_key);
    return concat(concat(header, body_nonce), gcm256_seal(body_key, body_nonce, {}, body));
}

}  // namespace velka_test
