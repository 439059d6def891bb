// Cryptogram sealing and opening: the key schedule in BoringSSL, every public-key step in
// the anchor core.
#define LOG_TAG "iecs"

#include "app/vaultcore/iecs/iecs.h"

#include <openssl/aead.h>
#include <openssl/bn.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <velka/assert.h>
#include <velka/log.h>

#include <cstring>

#include "lib/lpb_tesh/lpb_tesh.h"

namespace {

#define PUBKEY_UNCOMPRESSED 0x04u
#define ENCODED_PUBKEY_SIZE (1u + IECS_PUB_KEY_SIZE)
#define SALT_SIZE 64u
#define SALT_FIELDS_SIZE 14u  // counter, length and reserved
#define LABEL_SIZE 6u
#define KEYS_SIZE (2u * ENCODED_PUBKEY_SIZE)
#define INFO_SIZE (LABEL_SIZE + 1u + KEYS_SIZE + 1u)
#define HMAC_SIZE 32u
#define DERIVED_KEY_SIZE 32u

static_assert(INFO_SIZE == 138);
static_assert(IECS_OVERHEAD == 172);

const uint8_t crypt_label[LABEL_SIZE] = {0x01, 'c', 'r', 'y', 'p', 't'};
const uint8_t ivgen_label[LABEL_SIZE] = {0x02, 'I', 'V', 'g', 'e', 'n'};

// Everything secret that one operation computes, wiped on every path when it ends.
struct iecs_secrets {
    uint8_t ephemeral_priv[IECS_PRIV_KEY_SIZE];
    uint8_t z[2 * IECS_SHARED_SECRET_SIZE];  // Z1 || Z2
    uint8_t prk[HMAC_SIZE];
    uint8_t k[DERIVED_KEY_SIZE];
    uint8_t kiv[DERIVED_KEY_SIZE];
    uint8_t nonce_mac[HMAC_SIZE];
};

void put_u64(uint8_t *p, uint64_t v) {
    memcpy(p, &v, sizeof(v));
}

uint64_t get_u64(const uint8_t *p) {
    uint64_t v = 0;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t get_u32(const uint8_t *p) {
    uint32_t v = 0;
    memcpy(&v, p, sizeof(v));
    return v;
}

void append(uint8_t *out, size_t out_size, size_t *offset, const void *in, size_t in_size) {
    VASSERT(*offset + in_size <= out_size);
    memcpy(out + *offset, in, in_size);
    *offset += in_size;
}

// info(label) = label || 0x00 || 0x04 || sender public || 0x04 || recipient public || 0xff;
// keys holds the 130 bytes from the first 0x04 on.
void build_label(uint8_t out[INFO_SIZE], const uint8_t label[LABEL_SIZE],
                 const uint8_t keys[KEYS_SIZE]) {
    const uint8_t terminator = 0x00;
    const uint8_t end = 0xff;
    size_t offset = 0;
    append(out, INFO_SIZE, &offset, label, LABEL_SIZE);
    append(out, INFO_SIZE, &offset, &terminator, 1);
    append(out, INFO_SIZE, &offset, keys, KEYS_SIZE);
    append(out, INFO_SIZE, &offset, &end, 1);
    VASSERT(offset == INFO_SIZE);
}

// The 130 key bytes of the info: the sender's encoded key as the cryptogram holds it at
// offset 0, then the recipient's.
void build_keys(uint8_t keys[KEYS_SIZE], const uint8_t *cryptogram,
                const uint8_t recipient_pub[IECS_PUB_KEY_SIZE]) {
    memcpy(keys, cryptogram, ENCODED_PUBKEY_SIZE);
    keys[ENCODED_PUBKEY_SIZE] = PUBKEY_UNCOMPRESSED;
    memcpy(keys + ENCODED_PUBKEY_SIZE + 1, recipient_pub, IECS_PUB_KEY_SIZE);
}

// The salt: cryptogram bytes 130 to 143, then zeros.
void build_salt(uint8_t salt[SALT_SIZE], const uint8_t *cryptogram) {
    memset(salt, 0, SALT_SIZE);
    memcpy(salt, cryptogram + IECS_COUNTER_OFFSET, SALT_FIELDS_SIZE);
}

// Z1 = ECDH(priv1, peer1) and Z2 = ECDH(priv2, peer2), stopping at the first failed
// exchange, then PRK = HMAC-SHA-256(salt, Z1 || Z2). Z1 || Z2 is wiped whatever the result.
int exchange_and_extract(const uint8_t *priv1, const uint8_t *peer1, const uint8_t *priv2,
                         const uint8_t *peer2, const uint8_t *cryptogram, iecs_secrets *s) {
    int rc = iecs_key_exchange(priv1, peer1, s->z);
    if (rc == 0) {
        rc = iecs_key_exchange(priv2, peer2, s->z + IECS_SHARED_SECRET_SIZE);
    }
    if (rc == 0) {
        uint8_t salt[SALT_SIZE];
        build_salt(salt, cryptogram);
        rc = iecs_hmac_sha256(salt, SALT_SIZE, s->z, sizeof(s->z), s->prk) != 0 ? ERR_GENERAL : 0;
    }
    OPENSSL_cleanse(s->z, sizeof(s->z));
    return rc;
}

// HKDF-Expand of the PRK with info(label) over the cryptogram's sender key and the
// recipient's key: 0 or ERR_GENERAL.
int derive_key(const uint8_t prk[HMAC_SIZE], const uint8_t label[LABEL_SIZE],
               const uint8_t *cryptogram, const uint8_t recipient_pub[IECS_PUB_KEY_SIZE],
               uint8_t out[DERIVED_KEY_SIZE]) {
    uint8_t keys[KEYS_SIZE];
    uint8_t info[INFO_SIZE];
    build_keys(keys, cryptogram, recipient_pub);
    build_label(info, label, keys);
    return iecs_hkdf_expand(prk, info, out) != 0 ? ERR_GENERAL : 0;
}

// A fresh P-256 key: X || Y into pub, the scalar (32 bytes big-endian) into priv.
int iecs_gen_ecdh(uint8_t pub[IECS_PUB_KEY_SIZE], uint8_t priv[IECS_PRIV_KEY_SIZE]) {
    EC_KEY *key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (key == nullptr) {
        VLOG("BoringSSL error in EC key definition: 0x%x\n", iecs_crypto_error());
        return ERR_GENERAL;
    }
    int rc = 0;
    BN_CTX *ctx = nullptr;
    uint8_t *boring_pubkey = nullptr;
    size_t encoded_len = 0;
    if (!EC_KEY_generate_key(key)) {
        VLOG("BoringSSL error in EC key generation: 0x%x\n", iecs_crypto_error());
        rc = ERR_GENERAL;
    } else if ((ctx = BN_CTX_new()) == nullptr) {
        VLOG("Failed to allocate BN_CTX\n");
        rc = ERR_NO_MEM;
    } else if ((encoded_len =
                    EC_KEY_key2buf(key, POINT_CONVERSION_UNCOMPRESSED, &boring_pubkey, ctx)) == 0) {
        VLOG("Failed to allocate boring_pubkey\n");
        rc = ERR_NO_MEM;
    } else if (encoded_len != ENCODED_PUBKEY_SIZE) {
        rc = ERR_NO_MEM;
    } else {
        VASSERT(boring_pubkey[0] == PUBKEY_UNCOMPRESSED);
        memcpy(pub, boring_pubkey + 1, IECS_PUB_KEY_SIZE);
        const BIGNUM *bn_private = EC_KEY_get0_private_key(key);
        VASSERT(BN_num_bytes(bn_private) <= IECS_PRIV_KEY_SIZE);
        if (!BN_bn2bin_padded(priv, IECS_PRIV_KEY_SIZE, bn_private)) {
            rc = ERR_GENERAL;
        }
    }
    OPENSSL_free(boring_pubkey);
    BN_CTX_free(ctx);
    EC_KEY_free(key);
    if (rc != 0) {
        iecs_crypto_error();
    }
    return rc;
}

// AES-256-GCM under key: seals (seal true) or opens in into out. 0, or the failure's
// status after its line: ERR_GENERAL for a context that can't be set up or a failed seal,
// ERR_CHECKSUM_FAIL for a failed open.
int run_gcm(bool seal, const uint8_t key[DERIVED_KEY_SIZE], const uint8_t *nonce, const uint8_t *in,
            size_t in_len, const uint8_t *aad, uint8_t *out, size_t out_cap, size_t *out_len) {
    EVP_AEAD_CTX ctx;
    if (!EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), key, DERIVED_KEY_SIZE,
                           EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr)) {
        VLOG("Unable to initialize AEAD context: 0x%x\n", iecs_crypto_error());
        return ERR_GENERAL;
    }
    int rc = 0;
    if (seal) {
        if (!EVP_AEAD_CTX_seal(&ctx, out, out_len, out_cap, nonce, IECS_NONCE_SIZE, in, in_len, aad,
                               IECS_AAD_SIZE)) {
            VLOG("BoringSSL error in AEAD encryption: 0x%x\n", iecs_crypto_error());
            rc = ERR_GENERAL;
        }
    } else if (!EVP_AEAD_CTX_open(&ctx, out, out_len, out_cap, nonce, IECS_NONCE_SIZE, in, in_len,
                                  aad, IECS_AAD_SIZE)) {
        VLOG("BoringSSL error in AEAD decryption: 0x%x\n", iecs_crypto_error());
        rc = ERR_CHECKSUM_FAIL;
    }
    EVP_AEAD_CTX_cleanup(&ctx);
    OPENSSL_cleanse(&ctx, sizeof(ctx));  // the key schedule
    return rc;
}

int seal_with(const uint8_t *recipient_pub, const uint8_t *sender_priv, const uint8_t *cleartext,
              size_t cleartext_len, uint8_t *cryptogram_buf, size_t buf_size, iecs_secrets *s) {
    int rc = iecs_gen_ecdh(cryptogram_buf + IECS_EPHEMERAL_KEY_OFFSET, s->ephemeral_priv);
    if (rc != 0) {
        return rc;
    }
    rc = iecs_get_public_key(sender_priv, cryptogram_buf + IECS_SENDER_KEY_OFFSET);
    if (rc != 0) {
        return rc;
    }
    uint8_t recipient[IECS_PUB_KEY_SIZE];
    if (recipient_pub != nullptr) {
        memcpy(recipient, recipient_pub, IECS_PUB_KEY_SIZE);
    } else if ((rc = iecs_get_public_key(nullptr, recipient)) != 0) {
        return rc;
    }
    if ((rc = iecs_check_public_key(recipient)) != 0) {
        return rc;
    }

    rc = exchange_and_extract(s->ephemeral_priv, recipient, sender_priv, recipient, cryptogram_buf,
                              s);
    OPENSSL_cleanse(s->ephemeral_priv, sizeof(s->ephemeral_priv));
    if (rc != 0) {
        return rc;
    }
    rc = derive_key(s->prk, crypt_label, cryptogram_buf, recipient, s->k);
    if (rc == 0) {
        rc = derive_key(s->prk, ivgen_label, cryptogram_buf, recipient, s->kiv);
    }
    OPENSSL_cleanse(s->prk, sizeof(s->prk));
    if (rc != 0) {
        return rc;
    }

    if (iecs_hmac_sha256(s->kiv, DERIVED_KEY_SIZE, cleartext, cleartext_len, s->nonce_mac) != 0) {
        return ERR_GENERAL;
    }
    memcpy(cryptogram_buf + IECS_NONCE_OFFSET, s->nonce_mac, IECS_NONCE_SIZE);

    size_t sealed_len = 0;
    return run_gcm(true, s->k, cryptogram_buf + IECS_NONCE_OFFSET, cleartext, cleartext_len,
                   cryptogram_buf, cryptogram_buf + IECS_HEADER_SIZE, buf_size - IECS_HEADER_SIZE,
                   &sealed_len);
}

// The header checks of an open, before any anchor-core exchange: 0 or ERR_BAD_ARGS.
int check_header(const uint8_t *cryptogram_buf, size_t cryptogram_len, size_t cleartext_capacity,
                 uint64_t min_counter) {
    if (cryptogram_len < IECS_HEADER_SIZE) {
        VLOG("Cryptogram too short to contain complete header\n");
        return ERR_BAD_ARGS;
    }
    uint64_t length = get_u32(cryptogram_buf + IECS_LENGTH_OFFSET);
    uint64_t expected_len = length + IECS_OVERHEAD;
    if (expected_len != (uint64_t)cryptogram_len) {
        VLOG("Cryptogram length does not match expected value: %zu != %zu\n", cryptogram_len,
             (size_t)expected_len);
        return ERR_BAD_ARGS;
    }
    if (length > (uint64_t)cleartext_capacity) {
        VLOG("Cleartext buffer too small to contain message\n");
        return ERR_BAD_ARGS;
    }
    if (get_u64(cryptogram_buf + IECS_COUNTER_OFFSET) < min_counter) {
        VLOG("Invalid counter, could be re-using old value\n");
        return ERR_BAD_ARGS;
    }
    if (cryptogram_buf[0] != PUBKEY_UNCOMPRESSED) {
        VLOG("Invalid signing pubkey encoding: %u\n", cryptogram_buf[0]);
        return ERR_BAD_ARGS;
    }
    if (cryptogram_buf[IECS_EPHEMERAL_KEY_OFFSET - 1] != PUBKEY_UNCOMPRESSED) {
        VLOG("Invalid ephemeral pubkey encoding: %d\n",
             cryptogram_buf[IECS_EPHEMERAL_KEY_OFFSET - 1]);
        return ERR_BAD_ARGS;
    }
    return 0;
}

int open_with(const uint8_t *recipient_priv, const uint8_t *sender_pub,
              const uint8_t *cryptogram_buf, uint8_t *cleartext, size_t *cleartext_len,
              size_t cleartext_capacity, iecs_secrets *s) {
    const uint8_t *sender = cryptogram_buf + IECS_SENDER_KEY_OFFSET;
    const uint8_t *ephemeral = cryptogram_buf + IECS_EPHEMERAL_KEY_OFFSET;
    uint8_t expected[IECS_PUB_KEY_SIZE];
    int rc = 0;
    if (sender_pub != nullptr) {
        memcpy(expected, sender_pub, IECS_PUB_KEY_SIZE);
    } else if ((rc = iecs_get_public_key(nullptr, expected)) != 0) {
        return rc;
    }
    if (memcmp(expected, sender, IECS_PUB_KEY_SIZE) != 0) {
        VLOG("Verification key does not match the public key provided in the cryptogram\n");
        return ERR_BAD_ARGS;
    }
    if ((rc = iecs_check_public_key(sender)) != 0) {
        return rc;
    }
    // The ephemeral key goes to an exchange with the recipient's key, often the device key:
    // a point off the curve would let the sender learn about that key from the answers.
    if ((rc = iecs_check_public_key(ephemeral)) != 0) {
        return rc;
    }

    rc = exchange_and_extract(recipient_priv, ephemeral, recipient_priv, sender, cryptogram_buf, s);
    if (rc != 0) {
        return rc;
    }
    uint8_t recipient[IECS_PUB_KEY_SIZE];
    if ((rc = iecs_get_public_key(recipient_priv, recipient)) != 0) {
        return rc;
    }
    rc = derive_key(s->prk, crypt_label, cryptogram_buf, recipient, s->k);
    OPENSSL_cleanse(s->prk, sizeof(s->prk));
    if (rc != 0) {
        return rc;
    }

    size_t length = get_u32(cryptogram_buf + IECS_LENGTH_OFFSET);
    return run_gcm(false, s->k, cryptogram_buf + IECS_NONCE_OFFSET,
                   cryptogram_buf + IECS_HEADER_SIZE, length + IECS_TAG_SIZE, cryptogram_buf,
                   cleartext, cleartext_capacity, cleartext_len);
}

}  // namespace

uint32_t iecs_crypto_error(void) {
    uint32_t code = ERR_get_error();
    ERR_clear_error();
    return code;
}

int iecs_get_public_key(const uint8_t *priv, uint8_t out[IECS_PUB_KEY_SIZE]) {
    tesh_get_public_key_req req = {TESH_OP_GET_PUBLIC_KEY, TESH_PRIVATE_KEY_SIZE,
                                   priv != nullptr ? TESH_KEY_SUPPLIED : TESH_KEY_DEVICE};
    size_t len = 0;
    // Exactly the key's room: a longer answer is a failed read of the reply.
    int rc = lpb_tesh_call(&req, sizeof(req), priv, priv != nullptr ? IECS_PRIV_KEY_SIZE : 0,
                           nullptr, 0, out, IECS_PUB_KEY_SIZE, &len);
    if (rc != 0) {
        VLOG("Could not get public key for user provided key: %d\n", rc);
        return ERR_IO;
    }
    if (len != IECS_PUB_KEY_SIZE) {
        VLOG("Got wrong size for pubkey - expected %d got %zu\n", (int)IECS_PUB_KEY_SIZE, len);
        return ERR_GENERAL;
    }
    return 0;
}

int iecs_check_public_key(const uint8_t pub[IECS_PUB_KEY_SIZE]) {
    const EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT *point = group != nullptr ? EC_POINT_new(group) : nullptr;
    if (point == nullptr) {
        iecs_crypto_error();
        return ERR_NO_MEM;
    }
    uint8_t encoded[ENCODED_PUBKEY_SIZE];
    encoded[0] = PUBKEY_UNCOMPRESSED;
    memcpy(encoded + 1, pub, IECS_PUB_KEY_SIZE);
    int rc = 0;
    if (!EC_POINT_oct2point(group, point, encoded, sizeof(encoded), nullptr)) {
        VLOG("Public key not on curve\n");
        iecs_crypto_error();
        rc = ERR_BAD_ARGS;
    }
    EC_POINT_free(point);
    return rc;
}

int iecs_key_exchange(const uint8_t *priv, const uint8_t *peer_pub,
                      uint8_t out[IECS_SHARED_SECRET_SIZE]) {
    if (peer_pub == nullptr || out == nullptr) {
        VLOG("Failed to perform key exchange: %d\n", ERR_BAD_ARGS);
        return ERR_IO;
    }
    tesh_key_exchange_req req = {TESH_OP_KEY_EXCHANGE, TESH_PRIVATE_KEY_SIZE, TESH_PUBLIC_KEY_SIZE,
                                 priv != nullptr ? TESH_KEY_SUPPLIED : TESH_KEY_DEVICE};
    size_t len = 0;
    int rc =
        lpb_tesh_call(&req, sizeof(req), peer_pub, IECS_PUB_KEY_SIZE, priv,
                      priv != nullptr ? IECS_PRIV_KEY_SIZE : 0, out, IECS_SHARED_SECRET_SIZE, &len);
    if (rc != 0) {
        VLOG("Failed to perform key exchange: %d\n", rc);
        return ERR_IO;
    }
    if (len != IECS_SHARED_SECRET_SIZE) {
        VLOG("Wrong key exchange size, expected %d got %zu\n", (int)IECS_SHARED_SECRET_SIZE, len);
        return ERR_GENERAL;
    }
    return 0;
}

int iecs_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *msg, size_t msg_len,
                     uint8_t out[32]) {
    HMAC_CTX ctx;
    HMAC_CTX_init(&ctx);
    unsigned int out_len = 0;
    int rc = 0;
    if (!HMAC_Init_ex(&ctx, key, key_len, EVP_sha256(), nullptr) ||
        !HMAC_Update(&ctx, msg, msg_len) || !HMAC_Final(&ctx, out, &out_len)) {
        VLOG("BoringSSL error in HMAC: 0x%x\n", iecs_crypto_error());
        rc = ERR_GENERAL;
    } else if (out_len != HMAC_SIZE) {
        VLOG("HMAC produced incorrect size. Expected %d got %u.\n", (int)HMAC_SIZE, out_len);
        rc = ERR_GENERAL;
    }
    HMAC_CTX_cleanup(&ctx);
    return rc;
}

int iecs_hkdf_expand(const uint8_t prk[32], const uint8_t *info, uint8_t out[32]) {
    if (!HKDF_expand(out, DERIVED_KEY_SIZE, EVP_sha256(), prk, HMAC_SIZE, info, INFO_SIZE)) {
        VLOG("BoringSSL error in HKDF_expand: 0x%x\n", iecs_crypto_error());
        return ERR_GENERAL;
    }
    return 0;
}

int iecs_encrypt_and_sign(const uint8_t *recipient_pub, const uint8_t *sender_priv,
                          uint64_t counter, const uint8_t *cleartext, size_t cleartext_len,
                          uint8_t *cryptogram_buf, size_t *cryptogram_len, size_t buf_size) {
    VASSERT(cleartext);
    VASSERT(cryptogram_buf);
    VASSERT(cryptogram_len);
    if (buf_size < IECS_HEADER_SIZE) {
        VLOG("Cryptogram too short to contain complete header\n");
        return ERR_BAD_ARGS;
    }
    cryptogram_buf[0] = PUBKEY_UNCOMPRESSED;
    cryptogram_buf[IECS_EPHEMERAL_KEY_OFFSET - 1] = PUBKEY_UNCOMPRESSED;
    put_u64(cryptogram_buf + IECS_COUNTER_OFFSET, counter);
    uint32_t length = (uint32_t)cleartext_len;
    memcpy(cryptogram_buf + IECS_LENGTH_OFFSET, &length, sizeof(length));
    memset(cryptogram_buf + IECS_RESERVED_OFFSET, 0, 2);
    // In 64 bits, and a plaintext whose length the 32-bit field can't hold is refused.
    uint64_t total = (uint64_t)cleartext_len + IECS_OVERHEAD;
    *cryptogram_len = (size_t)total;
    if (cleartext_len > UINT32_MAX || total > (uint64_t)buf_size) {
        VLOG("Cryptogram too short to contain message\n");
        return ERR_BAD_ARGS;
    }

    iecs_secrets s;
    int rc = seal_with(recipient_pub, sender_priv, cleartext, cleartext_len, cryptogram_buf,
                       buf_size, &s);
    OPENSSL_cleanse(&s, sizeof(s));
    return rc;
}

int iecs_decrypt_and_verify(const uint8_t *recipient_priv, const uint8_t *sender_pub,
                            uint64_t min_counter, const uint8_t *cryptogram_buf,
                            size_t cryptogram_len, uint8_t *cleartext, size_t *cleartext_len,
                            size_t cleartext_capacity) {
    VASSERT(cryptogram_buf);
    VASSERT(cleartext);
    VASSERT(cleartext_len);
    int rc = check_header(cryptogram_buf, cryptogram_len, cleartext_capacity, min_counter);
    if (rc != 0) {
        return rc;
    }
    iecs_secrets s;
    rc = open_with(recipient_priv, sender_pub, cryptogram_buf, cleartext, cleartext_len,
                   cleartext_capacity, &s);
    OPENSSL_cleanse(&s, sizeof(s));
    return rc;
}
