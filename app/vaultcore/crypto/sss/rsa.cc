// RSA-OAEP encryption and PKCS #1 v1.5 verification with SHA-256, encoded on the processor
// and exponentiated by the public-key unit (pke.h).
#include "app/vaultcore/crypto/sss/rsa.h"

#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include <velka/types.h>

#include "app/vaultcore/crypto/sss/pke.h"

namespace {

// The encoding buffers' size: the largest modulus the paddings serve.
#define RSA_MAX_MODULUS_LEN 384u
#define OAEP_SEED_LEN SHA256_DIGEST_LENGTH
#define OAEP_OVERHEAD (2u * SHA256_DIGEST_LENGTH + 2u)  // lHash, seed, 0x00 and 0x01

// The DER DigestInfo prefix of SHA-256 (RFC 8017, 9.2 note 1).
const uint8_t sha256_digest_info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
#define PKCS1_OVERHEAD (3u + sizeof(sha256_digest_info) + RSA_SHA256_LEN)

bool supported_modulus_len(size_t k) {
    return k == 128 || k == 256 || k == 384;
}

// Big-endian comparison of two strings of len bytes: whether a < b.
bool below(const uint8_t *a, const uint8_t *b, size_t len) {
    return memcmp(a, b, len) < 0;
}

// BoringSSL's hash leaves what it hashed in its dead stack frames below ours, beyond the
// reach of the cleanses here; overwriting that stack keeps an OAEP seed from outliving the
// call (how deep those frames lie changes with the build).
__attribute__((noinline)) void wipe_callee_stack() {
    uint8_t area[2048];
    OPENSSL_cleanse(area, sizeof(area));
}

}  // namespace

void rsa_mgf1_sha256(uint8_t *target, size_t target_len, const uint8_t *seed, size_t seed_len) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX sha;
    for (uint32_t c = 0; target_len > 0; c++) {
        uint8_t counter[4] = {(uint8_t)(c >> 24), (uint8_t)(c >> 16), (uint8_t)(c >> 8),
                              (uint8_t)c};
        SHA256_Init(&sha);
        SHA256_Update(&sha, seed, seed_len);
        SHA256_Update(&sha, counter, sizeof(counter));
        SHA256_Final(digest, &sha);
        size_t piece = target_len < sizeof(digest) ? target_len : sizeof(digest);
        for (size_t i = 0; i < piece; i++) {
            target[i] ^= digest[i];
        }
        target += piece;
        target_len -= piece;
    }
    // The mask and the hash state reveal the seed or the data it masks.
    OPENSSL_cleanse(digest, sizeof(digest));
    OPENSSL_cleanse(&sha, sizeof(sha));
}

int rsa_oaep_sha256_encrypt(uint32_t e, const uint8_t *n, size_t k, const uint8_t *pt,
                            size_t pt_len, uint8_t *ct) {
    // k first: for k < 66 the length test below would have no meaning.
    if (!supported_modulus_len(k) || pt_len + OAEP_OVERHEAD > k) {
        return ERR_BAD_ARGS;
    }
    // EM = 0x00 || maskedSeed || maskedDB, DB = lHash || PS || 0x01 || M.
    uint8_t em[RSA_MAX_MODULUS_LEN] = {0};
    uint8_t seed[OAEP_SEED_LEN];
    uint8_t *db = em + 1 + OAEP_SEED_LEN;
    size_t db_len = k - 1 - OAEP_SEED_LEN;
    SHA256((const uint8_t *)"", 0, db);  // lHash of the empty label
    db[db_len - pt_len - 1] = 0x01;
    if (pt_len > 0) {  // an empty plaintext may come without a buffer
        memcpy(db + db_len - pt_len, pt, pt_len);
    }

    int rc = ERR_GENERAL;
    if (RAND_bytes(seed, sizeof(seed))) {
        memcpy(em + 1, seed, sizeof(seed));
        rsa_mgf1_sha256(db, db_len, seed, sizeof(seed));
        rsa_mgf1_sha256(em + 1, OAEP_SEED_LEN, db, db_len);
        rc = pke_mod_exp(e, n, k, em, k, ct, k);
    }
    // The plaintext can be recovered from either.
    OPENSSL_cleanse(em, sizeof(em));
    OPENSSL_cleanse(seed, sizeof(seed));
    wipe_callee_stack();
    return rc;
}

int rsa_pkcs1_v15_sha256_verify(uint32_t e, const uint8_t *n, size_t k, const uint8_t *sig,
                                size_t sig_len, const uint8_t *hash) {
    if (sig_len != k || k == 0 || k > RSA_MAX_MODULUS_LEN) {
        return ERR_BAD_ARGS;
    }
    // What the unit refuses (a size it doesn't serve, e = 0, an even modulus) is refused
    // first, so that the status and its log line don't depend on the signature's value.
    int rc = pke_check_operands(e, n, k, sig_len, k);
    if (rc != 0) {
        return rc;
    }
    // A signature representative must lie below n (RFC 8017, 5.2.2): s + n would
    // otherwise verify like s.
    if (!below(sig, n, k)) {
        return ERR_INVALID;
    }
    uint8_t m[RSA_MAX_MODULUS_LEN] = {0};
    rc = pke_mod_exp(e, n, k, sig, k, m, k);
    if (rc != 0) {
        return rc;
    }
    // EM = 0x00 || 0x01 || PS (0xff) || 0x00 || DigestInfo || hash.
    uint8_t expected[RSA_MAX_MODULUS_LEN] = {0};
    size_t ps_len = k - PKCS1_OVERHEAD;
    expected[1] = 0x01;
    memset(expected + 2, 0xff, ps_len);
    memcpy(expected + 3 + ps_len, sha256_digest_info, sizeof(sha256_digest_info));
    memcpy(expected + 3 + ps_len + sizeof(sha256_digest_info), hash, RSA_SHA256_LEN);

    uint8_t diff = 0;
    for (size_t i = 0; i < k; i++) {
        diff |= m[i] ^ expected[i];
    }
    return diff == 0 ? 0 : ERR_INVALID;
}
