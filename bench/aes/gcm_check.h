// What the GCM benchmarks check every reply against: AES-256-GCM by BoringSSL with one key
// and IV, and the bytes a buffer holds after each seal. In place a buffer alternates
// between plaintext and ciphertext (GCM with one key and IV is its own inverse on the text).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/aead.h>

namespace bench_gcm {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPage = 4096;
constexpr size_t kTagLen = 16;
inline const Bytes kKey(32, 0x6b);
inline const Bytes kIv(12, 0x1f);

// AES-256-GCM seal with kKey and kIv; in may equal out.
inline bool seal(const uint8_t *in, uint8_t *out, size_t len, uint8_t tag[kTagLen]) {
    EVP_AEAD_CTX ctx;
    if (!EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), kKey.data(), kKey.size(), kTagLen,
                           nullptr)) {
        return false;
    }
    size_t tag_len = 0;
    int ok = EVP_AEAD_CTX_seal_scatter(&ctx, out, tag, &tag_len, kTagLen, kIv.data(), kIv.size(),
                                       in, len, nullptr, 0, nullptr, 0);
    EVP_AEAD_CTX_cleanup(&ctx);
    return ok && tag_len == kTagLen;
}

// What a buffer of one size holds after each seal: sealing the plaintext gives the
// ciphertext and tag_plain; sealing the ciphertext in place gives the plaintext back and
// tag_cipher.
struct Expected {
    Bytes plain, cipher;
    uint8_t tag_plain[kTagLen], tag_cipher[kTagLen];

    explicit Expected(size_t len) : plain(len), cipher(len) {
        for (size_t i = 0; i < len; i++) {
            plain[i] = (uint8_t)(i * 131 + (i >> 12));
        }
        Bytes back(len);
        if (!seal(plain.data(), cipher.data(), len, tag_plain) ||
            !seal(cipher.data(), back.data(), len, tag_cipher) || back != plain) {
            std::abort();
        }
    }
};

// One case's buffers: out == in in place. seals counts the seals done, for the check.
struct Buffers {
    uint8_t *in = nullptr;
    uint8_t *out = nullptr;
    size_t len = 0;
    bool in_place = true;
    uint64_t seals = 0;

    // Checks the tag and the head and tail of every output page after one more seal.
    bool check(const Expected &x, const uint8_t *tag) {
        seals++;
        bool from_plain = !in_place || seals % 2 == 1;
        const Bytes &want = from_plain ? x.cipher : x.plain;
        if (std::memcmp(tag, from_plain ? x.tag_plain : x.tag_cipher, kTagLen) != 0) {
            return false;
        }
        for (size_t p = 0; p < len; p += kPage) {
            if (std::memcmp(out + p, want.data() + p, 16) != 0 ||
                std::memcmp(out + p + kPage - 16, want.data() + p + kPage - 16, 16) != 0) {
                return false;
            }
        }
        return true;
    }
    // The whole output, for the first request of each case.
    bool check_all(const Expected &x) const {
        const Bytes &want = !in_place || seals % 2 == 1 ? x.cipher : x.plain;
        return std::memcmp(out, want.data(), len) == 0;
    }
};

}  // namespace bench_gcm
