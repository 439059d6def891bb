// Opens a keybox in two steps: the cryptogram at its front yields a body key, and that key opens
// the AES-256-GCM body. keybox_serve_request hands the channel to iecs_answer_request, which calls
// back into keybox_process for the status and output, and into keybox_build_header when the status
// is 0. keybox_process checks the lengths and picks the keys by command; both commands then meet
// in keybox_decrypt.
#define LOG_TAG "keybox"

#include "app/vaultcore/keybox/srv.h"

#include <openssl/aead.h>
#include <openssl/mem.h>
#include <velka/log.h>

#include <cstring>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/iecs/iecs.h"
#include "app/vaultcore/iecs/srv.h"

namespace {

// iecs_answer_request provides the buffers under the IECS limits, while keybox_process passes
// KEYBOX_MAX_OUTPUT_SIZE as the capacity. A larger value on this side would let an open write past
// the output buffer.
static_assert(KEYBOX_MAX_MSG_SIZE == IECS_MAX_MSG_SIZE);
static_assert(KEYBOX_MAX_OUTPUT_SIZE == IECS_MAX_OUTPUT_SIZE);
static_assert(KEYBOX_STATUS_REPLY_SIZE == IECS_STATUS_REPLY_SIZE);

// Opens the body under the body key: a reply status.
uint32_t open_body(const uint8_t body_key[KEYBOX_BODY_KEY_SIZE], const uint8_t *keybox,
                   size_t keybox_len, uint8_t *out, size_t out_capacity, size_t *plaintext_len) {
    EVP_AEAD_CTX ctx;
    if (!EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), body_key, KEYBOX_BODY_KEY_SIZE,
                           EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr)) {
        VLOG("Unable to initialize AEAD context: 0x%x\n", iecs_crypto_error());
        return KEYBOX_STATUS_FAILED;
    }
    uint32_t status = KEYBOX_STATUS_OK;
    // keybox_decrypt has already checked the minimum length, so the subtraction can't wrap. A
    // 300-byte keybox leaves 300 - 216 = 84 bytes here: 68 of ciphertext, and so of plaintext, and
    // the 16-byte tag.
    if (!EVP_AEAD_CTX_open(&ctx, out, plaintext_len, out_capacity,
                           keybox + KEYBOX_BODY_NONCE_OFFSET, KEYBOX_BODY_NONCE_SIZE,
                           keybox + KEYBOX_BODY_OFFSET, keybox_len - KEYBOX_BODY_OFFSET, nullptr,
                           0)) {
        VLOG("BoringSSL error in AEAD decryption: 0x%x\n", iecs_crypto_error());
        status = KEYBOX_STATUS_OPEN_FAILED;
    }
    // Cleanup still needs the context's contents, so the wipe has to come after it.
    EVP_AEAD_CTX_cleanup(&ctx);
    OPENSSL_cleanse(&ctx, sizeof(ctx));  // the key schedule
    return status;
}

uint32_t keybox_process(const uint8_t *req, size_t req_len, uint8_t *out, size_t *out_len) {
    uint32_t cmd = 0;
    memcpy(&cmd, req, sizeof(cmd));
    if (cmd == KEYBOX_CMD_DEVICE) {
        keybox_request hdr;
        memcpy(&hdr, req, sizeof(hdr));  // the buffer is zero-filled past req_len
        // The size test comes first because the unsigned subtraction would wrap on a shorter
        // request. The match is exact, so trailing bytes are refused too: a 300-byte keybox needs
        // a 316-byte request.
        if (req_len < sizeof(hdr) || req_len - sizeof(hdr) != hdr.keybox_len) {
            return KEYBOX_STATUS_BAD_REQUEST;
        }
        return keybox_decrypt(nullptr, deploy_keybox_signer_public_key, req + sizeof(hdr),
                              req_len - sizeof(hdr), out, KEYBOX_MAX_OUTPUT_SIZE, out_len);
    }
    if (cmd == KEYBOX_CMD_WITH_KEYS) {
        keybox_keys_request hdr;
        memcpy(&hdr, req, sizeof(hdr));
        uint32_t status = KEYBOX_STATUS_BAD_REQUEST;
        if (req_len >= sizeof(hdr) && req_len - sizeof(hdr) == hdr.data_len &&
            iecs_key_types_valid(&hdr.keys)) {
            status = keybox_decrypt(key_conv(hdr.keys.key1_type, hdr.keys.key1),
                                    key_conv(hdr.keys.key2_type, hdr.keys.key2), req + sizeof(hdr),
                                    req_len - sizeof(hdr), out, KEYBOX_MAX_OUTPUT_SIZE, out_len);
        }
        // Refused requests pass through here too, since the copy may hold the recipient's private
        // key.
        OPENSSL_cleanse(&hdr, sizeof(hdr));
        return status;
    }
    VLOG("Invalid Keybox command: %d\n", (int)cmd);
    return KEYBOX_STATUS_BAD_REQUEST;
}

void keybox_build_header(uint32_t cmd, size_t out_len, uint8_t header[16]) {
    keybox_reply_header hdr = {cmd | 1u, KEYBOX_STATUS_OK, out_len};
    memcpy(header, &hdr, sizeof(hdr));
}

const iecs_oneshot_service keybox_service = {keybox_process, keybox_build_header};

}  // namespace

uint32_t keybox_decrypt(const uint8_t *recipient_priv, const uint8_t *signer_pub,
                        const uint8_t *keybox, size_t keybox_len, uint8_t *out, size_t out_capacity,
                        size_t *plaintext_len) {
    if (keybox_len < KEYBOX_MIN_SIZE) {
        VLOG("Keybox too short: %zu\n", keybox_len);
        return KEYBOX_STATUS_BAD_REQUEST;
    }
    uint8_t body_key[KEYBOX_BODY_KEY_SIZE];
    size_t key_len = 0;
    int rc = iecs_decrypt_and_verify(recipient_priv, signer_pub, 0, keybox, KEYBOX_HEADER_SIZE,
                                     body_key, &key_len, sizeof(body_key));
    // This status also stands when the header opens to a key that is not 32 bytes long; the body
    // is then not tried.
    uint32_t status = KEYBOX_STATUS_OPEN_FAILED;
    if (rc != 0) {
        VLOG("IECS failed for keybox header: %d\n", rc);
    } else if (key_len == KEYBOX_BODY_KEY_SIZE) {
        status = open_body(body_key, keybox, keybox_len, out, out_capacity, plaintext_len);
    }
    OPENSSL_cleanse(body_key, sizeof(body_key));
    return status;
}

int keybox_serve_request(const port_def *port, handle_t chan, void *ctx) {
    bool receive_failed = false;
    int rc = iecs_answer_request(chan, &keybox_service, &receive_failed);
    if (rc < 0 && receive_failed) {
        VLOG("Failed (%d) to receive Keybox message\n", rc);
    }
    return rc < 0 ? 4 : 0;
}
