// Authenticated cryptograms from a sender's static P-256 key to a recipient's, built on two
// ECDH exchanges (ephemeral and static key with the recipient's key), HMAC-SHA-256 and
// HKDF-Expand for the keys, and AES-256-GCM. Every public-key computation and every ECDH
// exchange is asked of the security anchor core (lib/lpb_tesh); a null key stands for the
// device key there (a private key) or the device's own public key.
//
// Cryptogram (integers little-endian):
//   0     1   0x04                      65    1   0x04
//   1     64  sender's public key       66    64  ephemeral public key
//   130   8   u64 counter               138   4   u32 plaintext length
//   142   2   u16 reserved (0)          144   12  nonce
//   156   n   AES-256-GCM ciphertext    156+n 16  GCM tag
// The GCM associated data is bytes 0 to 143.
#pragma once

#include <cstddef>
#include <cstdint>

#define IECS_PRIV_KEY_SIZE 32u
#define IECS_PUB_KEY_SIZE 64u
#define IECS_SHARED_SECRET_SIZE 32u

#define IECS_SENDER_KEY_OFFSET 1u
#define IECS_EPHEMERAL_KEY_OFFSET 66u
#define IECS_COUNTER_OFFSET 130u
#define IECS_LENGTH_OFFSET 138u
#define IECS_RESERVED_OFFSET 142u
#define IECS_NONCE_OFFSET 144u
#define IECS_NONCE_SIZE 12u
#define IECS_AAD_SIZE 144u
#define IECS_HEADER_SIZE 156u
#define IECS_TAG_SIZE 16u
// A cryptogram is this much longer than its plaintext.
#define IECS_OVERHEAD (IECS_HEADER_SIZE + IECS_TAG_SIZE)

// Seals cleartext from the sender (sender_priv, 32 bytes; null: the device key) to the
// recipient (recipient_pub, 64 bytes; null: the device's own public key) into
// cryptogram_buf (buf_size bytes). 0 with *cryptogram_len set, ERR_BAD_ARGS, ERR_IO (the
// anchor core refused or was not reached), ERR_GENERAL or ERR_NO_MEM. A failure may leave
// a partly written cryptogram in the buffer.
int iecs_encrypt_and_sign(const uint8_t *recipient_pub, const uint8_t *sender_priv,
                          uint64_t counter, const uint8_t *cleartext, size_t cleartext_len,
                          uint8_t *cryptogram_buf, size_t *cryptogram_len, size_t buf_size);

// Opens a cryptogram for the recipient (recipient_priv; null: the device key) that the
// expected sender (sender_pub; null: the device's own public key) sealed with a counter of
// at least min_counter. 0 with *cleartext_len set, ERR_BAD_ARGS, ERR_IO, ERR_GENERAL,
// ERR_NO_MEM or ERR_CHECKSUM_FAIL (the tag did not verify). A failure may leave a partly
// written cleartext buffer.
int iecs_decrypt_and_verify(const uint8_t *recipient_priv, const uint8_t *sender_pub,
                            uint64_t min_counter, const uint8_t *cryptogram_buf,
                            size_t cryptogram_len, uint8_t *cleartext, size_t *cleartext_len,
                            size_t cleartext_capacity);

// The public key of priv (null: the device key), from the anchor core: 0, ERR_IO or
// ERR_GENERAL (an answer of the wrong size).
int iecs_get_public_key(const uint8_t *priv, uint8_t out[IECS_PUB_KEY_SIZE]);

// 0 when X || Y is a point of P-256, ERR_BAD_ARGS when not, ERR_NO_MEM.
int iecs_check_public_key(const uint8_t pub[IECS_PUB_KEY_SIZE]);

// ECDH of priv (null: the device key) with peer_pub, by the anchor core: 0, ERR_IO or
// ERR_GENERAL (an answer of the wrong size).
int iecs_key_exchange(const uint8_t *priv, const uint8_t *peer_pub,
                      uint8_t out[IECS_SHARED_SECRET_SIZE]);

// HMAC-SHA-256: 0 or ERR_GENERAL.
int iecs_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *msg, size_t msg_len,
                     uint8_t out[32]);

// HKDF-Expand with SHA-256 of a 32-byte PRK and a 138-byte info, 32 bytes out: 0 or
// ERR_GENERAL.
int iecs_hkdf_expand(const uint8_t prk[32], const uint8_t *info, uint8_t out[32]);

// The crypto library's oldest queued error code (0 when none); the queue is emptied, so
// that a later failure reports its own error.
uint32_t iecs_crypto_error(void);
