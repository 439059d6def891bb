// CKDF: the key-based KDF in counter mode (NIST SP 800-108) with AES-CMAC as its PRF.
#pragma once

#include <cstddef>
#include <cstdint>

// out_key = K(1) || K(2) || ... cut to out_len, K(i) = AES-CMAC(secret, [i]32 || fixed_input)
// with i big-endian. The fixed input is taken as it is (no separator, no length field). A
// secret of 32 bytes selects AES-256, 16 bytes AES-128. 0 on success, 1 for any other
// secret length or a CMAC failure (bytes already written stay in out_key).
int CKDF(uint8_t *out_key, size_t out_len, const uint8_t *secret, size_t secret_len,
         const uint8_t *fixed_input, size_t fixed_input_len);
