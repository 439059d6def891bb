#include "app/vaultcore/hwkey_ckdf.h"

#include <cstring>

#include <openssl/cipher.h>
#include <openssl/cmac.h>
#include <velka/assert.h>

#include "app/vaultcore/secure_wipe.h"

#define CKDF_BLOCK_LEN 16u

namespace {

// K(i) into block: 0, or 1 when CMAC fails.
int ckdf_block(CMAC_CTX *ctx, const uint8_t *secret, size_t secret_len, const EVP_CIPHER *cipher,
               uint32_t i, const uint8_t *fixed_input, size_t fixed_input_len,
               uint8_t block[CKDF_BLOCK_LEN]) {
    const uint8_t counter[4] = {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8),
                                (uint8_t)i};
    size_t block_len = CKDF_BLOCK_LEN;
    if (!CMAC_Init(ctx, secret, secret_len, cipher, nullptr) ||
        !CMAC_Update(ctx, counter, sizeof(counter)) ||
        !CMAC_Update(ctx, fixed_input, fixed_input_len) || !CMAC_Final(ctx, block, &block_len) ||
        block_len != CKDF_BLOCK_LEN) {
        return 1;
    }
    return 0;
}

}  // namespace

int CKDF(uint8_t *out_key, size_t out_len, const uint8_t *secret, size_t secret_len,
         const uint8_t *fixed_input, size_t fixed_input_len) {
    VASSERT(out_key);
    VASSERT(secret);
    VASSERT(fixed_input);

    const EVP_CIPHER *cipher = nullptr;
    if (secret_len == 32) {
        cipher = EVP_aes_256_cbc();
    } else if (secret_len == 16) {
        cipher = EVP_aes_128_cbc();
    } else {
        return 1;
    }
    CMAC_CTX *ctx = CMAC_CTX_new();
    if (ctx == nullptr) {
        return 1;
    }
    uint8_t block[CKDF_BLOCK_LEN] = {0};
    int rc = 0;
    size_t done = 0;
    for (uint32_t i = 1; done < out_len; i++) {
        rc = ckdf_block(ctx, secret, secret_len, cipher, i, fixed_input, fixed_input_len, block);
        if (rc != 0) {
            break;
        }
        size_t n = out_len - done < CKDF_BLOCK_LEN ? out_len - done : CKDF_BLOCK_LEN;
        memcpy(out_key + done, block, n);
        done += n;
        secure_wipe(block, sizeof(block));
    }
    secure_wipe(block, sizeof(block));
    CMAC_CTX_free(ctx);
    return rc;
}
