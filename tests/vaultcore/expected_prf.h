// The key service's PRF computed directly, to check derived keys against: AES-256-CMAC
// under the deployment's PRF key, one 16-byte block per counter value, over
// counter || data || 0 || label || output length in bits (little-endian). Beside it, fixed
// outputs of that computation: they still catch a fault that the service and
// expected_prf() would share (the message layout, the label, the key words).
#pragma once

#include <gtest/gtest.h>
#include <openssl/cmac.h>

#include <cstring>

#include "app/vaultcore/deploy_config.h"
#include "tests/common/bytes.h"

namespace velka_test {

// 33 bytes for client 2 (16 identity bytes) and a context of 33 bytes 0x5a.
inline constexpr char kPrfClient2Ctx33[] =
    "ec6ab81aded3eb865df2c52286de925925dbb9a0859719bac33d43a1d579696432";
// 3 bytes for the first 8 identity bytes of client 12 and the context 01 02 03.
inline constexpr char kPrfClient12Short[] = "8596ea";

inline Bytes prf_key_bytes() {
    uint32_t words[8];
    deploy_prf_key_words(words);
    Bytes key(32);
    memcpy(key.data(), words, 32);
    return key;
}

inline Bytes expected_prf(const Bytes &data, size_t out_len) {
    Bytes key = prf_key_bytes();
    Bytes out;
    for (uint8_t ctr = 1; out.size() < out_len; ctr++) {
        Bytes msg = concat(concat(Bytes{ctr}, data), Bytes{0});
        msg = concat(concat(msg, Bytes(deploy_prf_label, deploy_prf_label + DEPLOY_PRF_LABEL_LEN)),
                     u32s({(uint32_t)out_len * 8}));
        uint8_t block[16];
        EXPECT_TRUE(AES_CMAC(block, key.data(), key.size(), msg.data(), msg.size()));
        out.insert(out.end(), block, block + 16);
    }
    out.resize(out_len);
    return out;
}

}  // namespace velka_test
