// Wire format of the cryptogram service on "com.corvale.velka.hwiecs". All integers
// little-endian. The cryptogram layout itself is in iecs.h.
#pragma once

#include <cstdint>

#define IECS_PORT "com.corvale.velka.hwiecs"
#define IECS_MIN_MSG_SIZE 8u
#define IECS_MAX_MSG_SIZE 2208u
// The largest output (cleartext or cryptogram) a reply carries.
#define IECS_MAX_OUTPUT_SIZE 2048u

#define IECS_CMD_DECRYPT_VERIFY 0u
#define IECS_CMD_ENCRYPT_SIGN 2u

// Key types of key1 and key2.
#define IECS_KEY_DEVICE 0u      // the device key, or the device's own public key
#define IECS_KEY_IN_REQUEST 1u  // the request's 64-byte key field

#define IECS_STATUS_OK 0u
#define IECS_STATUS_BAD_REQUEST 1u
#define IECS_STATUS_NO_MEMORY 2u
#define IECS_STATUS_FAILED 3u
#define IECS_STATUS_KEY_SERVICE 4u
#define IECS_STATUS_AUTH_FAILED 5u

#define IECS_KEY_FIELD_SIZE 64u

// The two keys of a request. Decrypt and verify: key1 is the recipient's private key (its
// first 32 bytes), key2 the expected sender's public key. Encrypt and sign: key1 is the
// recipient's public key, key2 the sender's private key (its first 32 bytes).
struct iecs_keys {
    uint32_t key1_type;
    uint32_t unused1;
    uint8_t key1[IECS_KEY_FIELD_SIZE];
    uint32_t key2_type;
    uint32_t unused2;
    uint8_t key2[IECS_KEY_FIELD_SIZE];
};

// The data follows the header.
struct iecs_request {
    uint32_t cmd;
    uint32_t unused0;
    iecs_keys keys;
    uint32_t data_len;
    uint32_t unused3;
};

// A failed request is answered with the first two words alone.
struct iecs_reply_header {
    uint32_t cmd;  // the request's cmd | 1
    uint32_t status;
    uint32_t out_len;
    uint32_t reserved;
};

#define IECS_STATUS_REPLY_SIZE 8u

static_assert(sizeof(iecs_keys) == 144);
static_assert(sizeof(iecs_request) == 160);
static_assert(sizeof(iecs_reply_header) == 16);
