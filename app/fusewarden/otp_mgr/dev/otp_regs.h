// Register window of the OTP controller (I/O region 23, 64 KB): controller registers and
// the shadow copies of fuse fields that the controller rebuilds at power-on and on reload.
#pragma once

#include <cstdint>

// Controller registers (byte offsets, 32-bit each).
#define OTP_REG_STATE 0x100u    // read only; bits 1 and 2 skip the block control bits
#define OTP_REG_RDATA_A 0x108u  // read data for the blocks in OTP_RDATA_A_BLOCKS
#define OTP_REG_RDATA_B 0x10cu  // read data for the blocks in OTP_RDATA_B_BLOCKS
#define OTP_REG_CMD 0x110u      // OTP_CMD_*
#define OTP_REG_CTRL 0x114u     // OTP_CTRL_RELOAD
#define OTP_REG_ADDR 0x118u     // bit address; OTP_ADDR_PROGRAM for a program command
#define OTP_REG_STATUS 0x11cu   // OTP_ST_*, write 1 to clear
#define OTP_REG_STATE2 0xb008u  // read only; bits 0 and 1 skip bits 0x1c40/0x1c41

#define OTP_CMD_IDLE 0u
#define OTP_CMD_OPEN 1u
#define OTP_CMD_READ 2u
#define OTP_CMD_PROGRAM 4u
#define OTP_CMD_CLOSE 8u

#define OTP_CTRL_RELOAD (1u << 13)  // starts a shadow reload; reads 1 until it is done
#define OTP_ADDR_PROGRAM (1u << 31)

#define OTP_ST_OPEN_DONE (1u << 0)
#define OTP_ST_READ_DONE (1u << 1)
#define OTP_ST_PROGRAM_DONE (1u << 2)
#define OTP_ST_CLOSE_DONE (1u << 3)
#define OTP_ST_PROGRAM_FAIL (1u << 5)
#define OTP_ST_LOCK_WRITE_FAIL (1u << 6)
#define OTP_ST_SECURE_FAIL (1u << 7)
#define OTP_ST_WRITE_LOCKED (1u << 8)

#define OTP_STATE_SKIP_BLOCK_CTRL 0x6u  // OTP_REG_STATE bits 1 and 2
#define OTP_STATE2_SKIP_1C40_PAIR 0x3u  // OTP_REG_STATE2 bits 0 and 1

// Which read-data register serves a block: bit n set for block n.
#define OTP_RDATA_A_BLOCKS 0x80001a86u
#define OTP_RDATA_B_BLOCKS 0x7f00e579u

// OTP array geometry (bit addresses).
#define OTP_BITS 0x8000u
#define OTP_BLOCK_BITS 1024u
#define OTP_WORD_BITS 32u
#define OTP_HIDDEN_FIRST 0x4000u  // blocks 16 to 23 are out of reach of this driver
#define OTP_HIDDEN_END 0x6000u
#define OTP_COPY_OFFSET 0x200u  // redundant copy of a bit in blocks 7, 9, 12 and 31
#define OTP_PAIR_BIT_A 0x1c40u
#define OTP_PAIR_BIT_B 0x1c41u

// Every status or control wait is a busy poll of at most this many reads.
#define OTP_POLL_READS 10001u
#define OTP_RELOAD_POLL_READS 10000u

// Shadow copies (byte offsets in the window).
#define OTP_SHADOW_SECURE_BOOT 0x1000u        // bit 16: secure boot enabled
#define OTP_SHADOW_SW_CUSTOM_CONFIG1 0x2000u  // 32 bytes
#define OTP_SHADOW_FUSE_CHECK 0x4000u         // 32 bytes under the fuse-condition checksum
#define OTP_SHADOW_S_AP 0x6000u               // OTP bit 0x3080 + i at bit i
#define OTP_SHADOW_NS_AP 0x8000u              // 28 bytes, OTP bit 0x2420 + 8k + j
#define OTP_SHADOW_CM_VERSION_A 0xf004u
#define OTP_SHADOW_CM_STATUS_A 0xf008u
#define OTP_SHADOW_CM_VERSION_B 0xf044u
#define OTP_SHADOW_CM_STATUS_B 0xf048u

#define OTP_SECURE_BOOT_BIT (1u << 16)
#define OTP_CM_STATUS_PROVISIONED (1u << 3)
