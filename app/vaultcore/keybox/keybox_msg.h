// Wire format of the keybox service on "com.corvale.velka.hwkeybox". All integers
// little-endian.
//
// A keybox: a 204-byte cryptogram (iecs.h) from the signer to the recipient whose
// plaintext is a 32-byte AES-256 body key, then the body nonce (12 bytes), the body
// ciphertext and its 16-byte GCM tag (AES-256-GCM under the body key, no associated data).
#pragma once

#include <cstdint>

#include "app/vaultcore/iecs/iecs_msg.h"

#define KEYBOX_PORT "com.corvale.velka.hwkeybox"
#define KEYBOX_MAX_MSG_SIZE 2208u
#define KEYBOX_MAX_OUTPUT_SIZE 2048u

#define KEYBOX_CMD_DEVICE 0u
#define KEYBOX_CMD_WITH_KEYS 2000u

#define KEYBOX_STATUS_OK 0u
#define KEYBOX_STATUS_BAD_REQUEST 1u
#define KEYBOX_STATUS_OPEN_FAILED 2u
#define KEYBOX_STATUS_FAILED 4u

#define KEYBOX_BODY_KEY_SIZE 32u
#define KEYBOX_HEADER_SIZE 204u  // the cryptogram of the body key
#define KEYBOX_BODY_NONCE_OFFSET 204u
#define KEYBOX_BODY_NONCE_SIZE 12u
#define KEYBOX_BODY_OFFSET 216u
#define KEYBOX_BODY_TAG_SIZE 16u
#define KEYBOX_MIN_SIZE 248u  // a body of at least 16 bytes (the tag)

// KEYBOX_CMD_DEVICE: the device key opens the header, which the built-in signer key must
// have sealed. The keybox follows.
struct keybox_request {
    uint32_t cmd;
    uint32_t unused;
    uint64_t keybox_len;
};

// KEYBOX_CMD_WITH_KEYS: the keys of the request, as iecs_request's decrypt and verify
// (key1 the recipient's private key, key2 the signer's public key), but with a 64-bit
// data length. The keybox follows.
struct keybox_keys_request {
    uint32_t cmd;
    uint32_t unused0;
    iecs_keys keys;
    uint64_t data_len;
};

// A failed request is answered with the first two words alone.
struct keybox_reply_header {
    uint32_t cmd;  // the request's cmd | 1
    uint32_t status;
    uint64_t plaintext_len;
};

#define KEYBOX_STATUS_REPLY_SIZE 8u

static_assert(sizeof(keybox_request) == 16);
static_assert(sizeof(keybox_keys_request) == 160);
static_assert(sizeof(keybox_reply_header) == 16);
