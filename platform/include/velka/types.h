// Basic Velka types and the status codes shared by every program and the platform.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t handle_t;
#define NO_HANDLE ((handle_t)-1)

// Identity of a trusted application: 16 raw bytes, compared with memcmp.
struct app_uuid {
    uint8_t bytes[16];
};

// Status codes. 0 is success, every failure is negative.
#define ERR_NONE 0
#define ERR_GENERAL (-1)
#define ERR_NOT_READY (-2)
#define ERR_NOT_INIT (-3)
#define ERR_NOT_FOUND (-4)
#define ERR_NO_MEM (-5)
#define ERR_NO_MSG (-6)
#define ERR_INVALID (-7)
#define ERR_BAD_ARGS (-8)
#define ERR_NOT_VALID (-9)
#define ERR_NOT_ENOUGH_BUFFER (-10)
#define ERR_NOT_SUSPENDED (-11)
#define ERR_OBJECT_DESTROYED (-12)
#define ERR_TIME_LIMIT (-13)
#define ERR_ALREADY_EXISTS (-14)
#define ERR_CHANNEL_CLOSED (-15)
#define ERR_OFFLINE (-16)
#define ERR_NOT_ALLOWED (-17)
#define ERR_BAD_PATH (-18)
#define ERR_ALREADY_MOUNTED (-19)
#define ERR_IO (-20)
#define ERR_NOT_DIR (-21)
#define ERR_NOT_FILE (-22)
#define ERR_RECURSE_TOO_DEEP (-23)
#define ERR_NOT_SUPPORTED (-24)
#define ERR_TOO_BIG (-25)
#define ERR_CANCELLED (-26)
#define ERR_NOT_IMPLEMENTED (-27)
#define ERR_CHECKSUM_FAIL (-28)
#define ERR_CRC_FAIL (-29)
#define ERR_CMD_UNKNOWN (-30)
#define ERR_BAD_STATE (-31)
#define ERR_BAD_LEN (-32)
#define ERR_BUSY (-33)
#define ERR_THREAD_DETACHED (-34)
#define ERR_I2C_NACK (-35)
#define ERR_ALREADY_EXPIRED (-36)
#define ERR_OUT_OF_RANGE (-37)
#define ERR_NOT_CONFIGURED (-38)
#define ERR_NOT_MOUNTED (-39)
#define ERR_FAULT (-40)
#define ERR_NO_RESOURCES (-41)
#define ERR_BAD_HANDLE (-42)
#define ERR_ACCESS_DENIED (-43)
#define ERR_PARTIAL_WRITE (-44)

// A pointer-sized result in -16384..-1 is a status code, not an address.
#define IS_ERR(x) ((intptr_t)(x) < 0 && (intptr_t)(x) >= -16384)
