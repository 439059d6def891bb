// AES computed by BoringSSL directly, to check the engine and the AES service against.
#pragma once

#include <gtest/gtest.h>
#include <openssl/aead.h>
#include <openssl/aes.h>

#include "tests/common/bytes.h"
#include "tests/common/test_random.h"

namespace velka_test {

// Computes expected AES results with BoringSSL, CBC in either direction and GCM sealing, for a
// test to compare byte for byte. Each call sets up its own key schedule or context, so calls share
// no state. CBC adds and strips no padding: the input must be whole 16-byte blocks, and the output
// has its length.
inline Bytes ref_cbc(const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt) {
    AES_KEY k;
    if (encrypt) {
        AES_set_encrypt_key(key.data(), key.size() * 8, &k);
    } else {
        AES_set_decrypt_key(key.data(), key.size() * 8, &k);
    }
    Bytes out(in.size());
    // AES_cbc_encrypt overwrites the IV it is given with the chaining value for a following call,
    // so it works on a copy and the caller's iv stays usable.
    Bytes ivc = iv;
    AES_cbc_encrypt(in.data(), out.data(), in.size(), &k, ivc.data(),
                    encrypt ? AES_ENCRYPT : AES_DECRYPT);
    return out;
}

// A length other than 16 or 24 selects AES-256, so a key of a wrong size fails in
// EVP_AEAD_CTX_init, which ref_gcm_seal checks.
inline const EVP_AEAD *gcm_aead(size_t key_len) {
    return key_len == 16 ? EVP_aead_aes_128_gcm()
                         : (key_len == 24 ? EVP_aead_aes_192_gcm() : EVP_aead_aes_256_gcm());
}

// Ciphertext, then the tag cut to tag_len.
inline Bytes ref_gcm_seal(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt,
                          size_t tag_len = 16) {
    EVP_AEAD_CTX ctx;
    EXPECT_TRUE(
        EVP_AEAD_CTX_init(&ctx, gcm_aead(key.size()), key.data(), key.size(), tag_len, nullptr));
    Bytes out(pt.size() + tag_len);
    size_t out_len = 0;
    EXPECT_TRUE(EVP_AEAD_CTX_seal(&ctx, out.data(), &out_len, out.size(), iv.data(), iv.size(),
                                  pt.data(), pt.size(), aad.data(), aad.size()));
    EVP_AEAD_CTX_cleanup(&ctx);
    return out;
}

}  // namespace velka_test
