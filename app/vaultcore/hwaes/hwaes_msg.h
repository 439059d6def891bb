// Wire format of the AES service on "com.corvale.velka.hwaes". All integers little-endian;
// offsets of inputs count from the start of the request, of outputs in the message from
// the start of the reply, of items in shared memory from the start of the shared buffer.
#pragma once

#include <cstdint>

#define HWAES_PORT "com.corvale.velka.hwaes"
#define HWAES_MAX_MSG_SIZE 4096u
#define HWAES_MAX_SHM_HANDLES 8u

#define HWAES_CMD_AES 2u

#define HWAES_KEY_IN_REQUEST 0u
#define HWAES_KEY_BY_HANDLE 1u

#define HWAES_PADDING_NONE 0u

#define HWAES_MODE_CBC 1u
#define HWAES_MODE_GCM 4u

#define HWAES_IN_MESSAGE 0xffffffffu

#define HWAES_STATUS_OK 0u
#define HWAES_STATUS_FAILED 1u
#define HWAES_STATUS_BAD_ARGS 2u
#define HWAES_STATUS_ACCESS 3u
#define HWAES_STATUS_MAP_FAILED 4u
#define HWAES_STATUS_UNSUPPORTED 5u

struct hwaes_request_header {
    uint32_t cmd;
    uint32_t reserved;
};

struct hwaes_buffer_desc {
    uint64_t offset;
    uint64_t len;  // 0: the item is absent
    uint32_t shm_index;
    uint32_t reserved;
};

struct hwaes_aes_params {
    hwaes_buffer_desc key;
    hwaes_buffer_desc iv;
    hwaes_buffer_desc aad;
    hwaes_buffer_desc text_in;
    hwaes_buffer_desc tag_in;
    hwaes_buffer_desc text_out;
    hwaes_buffer_desc tag_out;
    uint32_t key_type;
    uint32_t padding;
    uint32_t mode;
    uint32_t num_handles;
    uint32_t encrypt;
    uint32_t reserved;
};

struct hwaes_shared_mem_desc {
    uint64_t size;   // a non-zero multiple of the page size
    uint32_t write;  // 0 read only, 1 read and write
    uint32_t reserved;
};

struct hwaes_reply_header {
    uint32_t cmd;
    uint32_t status;
};

static_assert(sizeof(hwaes_request_header) == 8);
static_assert(sizeof(hwaes_buffer_desc) == 24);
static_assert(sizeof(hwaes_aes_params) == 192);
static_assert(sizeof(hwaes_shared_mem_desc) == 16);
static_assert(sizeof(hwaes_reply_header) == 8);

// Where the in-message inputs may start: after both headers and the shared-memory list.
#define HWAES_INPUTS_START(num_handles) \
    (sizeof(hwaes_request_header) + sizeof(hwaes_aes_params) + 16u * (num_handles))
