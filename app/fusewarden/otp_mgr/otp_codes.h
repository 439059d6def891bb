// Result codes of the OTP manager: positive, beside the platform's negative status codes.
#pragma once

#define OTP_OK 0
#define OTP_ERR_TIMEOUT 1
#define OTP_ERR_WRITE_FAIL 2
#define OTP_ERR_SECURE_FAIL 3
#define OTP_ERR_LOCK_WRITE_FAIL 4
#define OTP_ERR_WRITE_LOCK 5
#define OTP_ERR_INVALID_ACCESS 6
#define OTP_ERR_INVALID_LENGTH 7
#define OTP_ERR_NULL_POINTER 8
#define OTP_ERR_INVALID_ADDRESS 9
#define OTP_ERR_WRITE_ZERO_BIT 10
#define OTP_ERR_INVALID_CHECKSUM 0x212
#define OTP_ERR_KEY_CMP_FAIL 0x213
#define OTP_ERR_KEY_NOT_FUSED 0x214
#define OTP_ERR_INVALID_SW_CUSTOM_CONFIG_LEN 0x233
#define OTP_ERR_INVALID_SEC_JTAG_KEY_LEN 0x234
#define OTP_ERR_ECC_INVALID_BANK_NUM 0x239
#define OTP_ERR_INVALID_OTP_DATA_KEY_LEN 0x23c
#define OTP_ERR_UNSUPPORT_KEY_SIZE 0x23e
#define OTP_ERR_INVALID_BLACKKEY_LEN 0x23f
#define OTP_ERR_KEY_EXISTED 0x240
#define OTP_ERR_INVALID_AR_VERSION 0x241
#define OTP_ERR_NOT_BINDED 0x255
#define OTP_ERR_INVALID_BLACKKEY 0x256

// Fuse-condition ids, returned as result data with status 0.
#define OTP_COND_CHECKSUM_FAIL 0x30253
// Device information already present while neither bound bit is set (a result code).
#define OTP_ERR_E_OTP_DEVINFO_NOT_ZERO 0x30254

// The name a result code prints as: its name, or "General Error".
const char *otp_code_name(int code);
