// Wire format of the RSA service on "com.corvale.velka.hwrsa". All integers little-endian;
// offsets of inputs count from the start of the request, the ciphertext's from the start
// of the reply. A reply's status is a Velka status code (0, or negative).
#pragma once

#include <cstdint>

#define HWRSA_PORT "com.corvale.velka.hwrsa"
#define HWRSA_MAX_MSG_SIZE 4096u

#define HWRSA_CMD_ENCRYPT 2u  // RSAES-OAEP with SHA-256
#define HWRSA_CMD_VERIFY 4u   // RSASSA-PKCS1-v1_5 with SHA-256

struct hwrsa_data_desc {
    uint64_t offset;
    uint64_t len;  // 0: the item is absent
};

// Descriptor roles. Encrypt: 0 the plaintext, 1 the modulus (big-endian), 2 where the
// ciphertext goes in the reply. Verify: 0 the modulus, 1 the SHA-256 hash, 2 the
// signature.
#define HWRSA_DESC_COUNT 3u

struct hwrsa_request {
    uint32_t cmd;
    uint32_t reserved;  // must be 0
    uint32_t e_in;      // the public exponent
    uint32_t unused;
    hwrsa_data_desc desc[HWRSA_DESC_COUNT];
};

struct hwrsa_reply_header {
    uint32_t cmd;  // the request's cmd | 1
    int32_t status;
};

static_assert(sizeof(hwrsa_data_desc) == 16);
static_assert(sizeof(hwrsa_request) == 64);
static_assert(sizeof(hwrsa_reply_header) == 8);

// Inputs follow the header, in descriptor order, without gaps; the ciphertext follows the
// reply header.
#define HWRSA_INPUTS_START sizeof(hwrsa_request)
#define HWRSA_CT_OUT_OFFSET sizeof(hwrsa_reply_header)
