// The reference both AES benchmarks compare with: BoringSSL's AES-256-GCM seal of one
// buffer, in place, in this process.
#pragma once

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/aead.h>

inline void boringssl_seal_in_place(benchmark::State &state, const std::vector<uint8_t> &key,
                                    const std::vector<uint8_t> &iv, size_t len) {
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), key.data(), key.size(), 16, nullptr);
    std::vector<uint8_t> buf(len + 16, 0x5c);
    for (auto _ : state) {
        size_t out_len = 0;
        EVP_AEAD_CTX_seal(&ctx, buf.data(), &out_len, buf.size(), iv.data(), iv.size(), buf.data(),
                          len, nullptr, 0);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
    EVP_AEAD_CTX_cleanup(&ctx);
}
