// Wire format of the security anchor core's provisioning service
// ("com.corvale.velka.lpb.tesh"): the port, operation codes and message layouts, shared by
// its client (lpb_tesh.h) and the simulated anchor core.
#pragma once

#include <cstdint>

#define LPB_TESH_PORT "com.corvale.velka.lpb.tesh"

// Operation codes: the first u32 of every request.
#define TESH_OP_GET_PUBLIC_KEY 1u
#define TESH_OP_KEY_EXCHANGE 2u
#define TESH_OP_DERIVE_VERSIONED 4u
#define TESH_OP_GET_VERSIONS 5u

// Key sources of the public-key and key-exchange operations.
#define TESH_KEY_SUPPLIED 1u  // the private key follows in the request
#define TESH_KEY_DEVICE 2u    // the anchor core's own device key

// Version sources of TESH_OP_DERIVE_VERSIONED.
#define TESH_VERSION_RUNNING 1u
#define TESH_VERSION_COMMITTED 2u

#define TESH_PRIVATE_KEY_SIZE 32u
#define TESH_PUBLIC_KEY_SIZE 64u
#define TESH_SHARED_SECRET_SIZE 32u

// Every reply starts with this header; the payload follows.
struct tesh_reply_header {
    uint32_t unused;
    int32_t status;  // 0 on success
};
static_assert(sizeof(tesh_reply_header) == 8);

struct tesh_get_public_key_req {
    uint32_t op;  // TESH_OP_GET_PUBLIC_KEY
    uint32_t private_key_size;
    uint32_t key_source;
};
static_assert(sizeof(tesh_get_public_key_req) == 12);

struct tesh_key_exchange_req {
    uint32_t op;  // TESH_OP_KEY_EXCHANGE
    uint32_t private_key_size;
    uint32_t public_key_size;
    uint32_t key_source;
};
static_assert(sizeof(tesh_key_exchange_req) == 16);

struct tesh_derive_versioned_req {
    uint32_t op;  // TESH_OP_DERIVE_VERSIONED
    uint32_t out_len;
    uint32_t context_len;
    uint8_t version;  // 0 to 255
    uint8_t version_source;
    uint16_t zero;
};
static_assert(sizeof(tesh_derive_versioned_req) == 16);

// The TESH_OP_GET_VERSIONS reply is exactly this long: the header, then u32 running,
// u32 committed and 8 bytes not read.
#define TESH_GET_VERSIONS_REPLY_LEN 24u
#define TESH_RUNNING_VERSION_OFFSET 8u
#define TESH_COMMITTED_VERSION_OFFSET 12u
