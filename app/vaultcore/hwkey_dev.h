// Stored key material of the key service: the fuse key material of two fuse regions and the
// software wrapping key in ROM data, read on each use (map, read, unmap); and the key
// description that the resolution of an opaque handle yields to the AES service.
#pragma once

#include <velka/types.h>

#include <cstddef>
#include <cstdint>

// I/O regions that hold stored key material.
#define FUSE_SW_CUSTOM_CONFIG_1 20u
#define ROM_HEAP 21u
#define FUSE_CORSEL_SPARE 23u
#define HWKEY_STORED_REGION_SIZE 4096u

#define KEY_DESC_FUSE 0u   // 48 bytes of fuse key material, loaded as a black key
#define KEY_DESC_PLAIN 1u  // a plain key of 16, 24 or 32 bytes

#define HWKEY_FUSE_KEY_LEN 48u
#define HWKEY_SWK_LEN 32u

// A type word followed by the key bytes.
struct hwaes_fuse_key_desc {
    uint32_t type;
    uint8_t key[];
};

// The largest description: the type word and 48 bytes of fuse key material.
#define HWAES_FUSE_KEY_DESC_MAX (sizeof(hwaes_fuse_key_desc) + HWKEY_FUSE_KEY_LEN)

// Writes KEY_DESC_FUSE and the 48 bytes of fuse key material: a key-service status.
uint32_t get_bk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen);
// Writes the 32-byte software wrapping key: a key-service status.
uint32_t get_swk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen);
