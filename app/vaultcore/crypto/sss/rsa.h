// RSA public-key operations with SHA-256 (RFC 8017): OAEP encryption and PKCS #1 v1.5
// signature verification, with the modular exponentiation in the public-key unit. The
// operations serve moduli of 128, 256 and 384 bytes and log nothing: their callers log the
// result.
#pragma once

#include <cstddef>
#include <cstdint>

#define RSA_SHA256_LEN 32u

// RSAES-OAEP-ENCRYPT with SHA-256, MGF1-SHA-256 and an empty label: writes k bytes of
// ciphertext to ct. 0, or ERR_BAD_ARGS for an unsupported k or a plaintext longer than
// k - 66, or the unit's status.
int rsa_oaep_sha256_encrypt(uint32_t e, const uint8_t *n, size_t k, const uint8_t *pt,
                            size_t pt_len, uint8_t *ct);

// RSASSA-PKCS1-V1_5-VERIFY with SHA-256 over a 32-byte hash: 0 when the signature
// verifies, ERR_INVALID when it does not (a signature not below n included), ERR_BAD_ARGS
// for a signature length other than k or an unsupported k, or the unit's status.
int rsa_pkcs1_v15_sha256_verify(uint32_t e, const uint8_t *n, size_t k, const uint8_t *sig,
                                size_t sig_len, const uint8_t *hash);

// XORs MGF1-SHA-256 of the seed into target[0, target_len).
void rsa_mgf1_sha256(uint8_t *target, size_t target_len, const uint8_t *seed, size_t seed_len);
