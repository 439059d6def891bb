// Wire format of the key service on "com.corvale.velka.hwkey": commands, statuses and the
// message headers. All integers little-endian. Nothing but the wire: the service, velkactl,
// tests and fuzz targets include it alike.
#pragma once

#include <cstddef>
#include <cstdint>

#define HWKEY_PORT "com.corvale.velka.hwkey"
#define HWKEY_MAX_MSG_SIZE 2048u

// Commands; a reply carries the command with HWKEY_RESP_BIT set.
#define HWKEY_CMD_GET_SLOT_KEY 0u
#define HWKEY_CMD_DERIVE_KEY 2u
#define HWKEY_CMD_DERIVE_VERSIONED_KEY 4u
#define HWKEY_RESP_BIT 1u

// Reply statuses.
#define HWKEY_STATUS_OK 0
#define HWKEY_STATUS_FAILED 1
#define HWKEY_STATUS_INVALID 2
#define HWKEY_STATUS_BAD_LENGTH 3
#define HWKEY_STATUS_UNSUPPORTED 4
#define HWKEY_STATUS_NOT_FOUND 5
#define HWKEY_STATUS_EXISTS 6

#define HWKEY_KDF_VERSION_DEFAULT 0u
#define HWKEY_KDF_VERSION_1 1u

#define HWKEY_ROLLBACK_COMMITTED 0u
#define HWKEY_ROLLBACK_RUNNING 1u
#define HWKEY_ROLLBACK_VERSION_CURRENT (-1)
#define HWKEY_ROLLBACK_VERSION_COUNT 8u
#define HWKEY_MAX_ROLLBACK_VERSION 255u

#define HWKEY_SHARED_KEY 0x1u  // options bit of command 4

// The header of commands 0 and 2 and of their replies; the body follows.
struct hwkey_msg {
    uint32_t cmd;
    uint32_t op_id;
    uint32_t status;
    uint32_t kdf_version;
    uint32_t spare;
};
static_assert(sizeof(hwkey_msg) == 20);

// The header of command 4 and of its reply; the context follows.
struct hwkey_derive_versioned_msg {
    uint32_t cmd;
    uint32_t op_id;
    uint32_t status;
    uint32_t kdf_version;
    uint32_t rollback_version_source;
    int32_t rollback_versions[HWKEY_ROLLBACK_VERSION_COUNT];
    uint32_t options;
    uint32_t key_len;
};
static_assert(sizeof(hwkey_derive_versioned_msg) == 60);

// Every message starts with cmd, op_id and status; an unknown command is answered with
// these 12 bytes alone.
#define HWKEY_MIN_MSG_SIZE 12u
// The longest key command 4 can return in a 2048-byte reply.
#define HWKEY_MAX_VERSIONED_KEY_LEN (HWKEY_MAX_MSG_SIZE - sizeof(hwkey_derive_versioned_msg))

// An opaque handle as command 0 returns it: 31 non-zero bytes and a NUL.
#define HWKEY_OPAQUE_HANDLE_SIZE 32u
