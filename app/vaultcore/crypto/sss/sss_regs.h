// Register window of the SSS crypto engine (I/O region 24, 64 KB): offsets and bits.
#pragma once

#include <cstdint>

// Engine level: DMA and interrupt status.
#define SSS_DMA_CTRL 0x0014u
#define SSS_DMA_CTRL_CLEAR_BITS 0x0000000cu  // bits 2 and 3, cleared before each AES run
#define SSS_DMA_TABLE_ADDR_HI 0x0030u
#define SSS_DMA_TABLE_ADDR_LO 0x0034u
#define SSS_DMA_TABLE_LEN 0x0038u
#define SSS_DMA_DESC_FORMAT 0x003cu
#define SSS_DMA_DESC_FORMAT_VALUE 0x40u
#define SSS_INT_STATUS 0x018cu  // write 1 to clear
#define SSS_INT_PENDING_MASK 0x01008041u
#define SSS_INT_DONE_MASK 0x01000041u

// AES unit.
#define SSS_AES_CTRL 0x0400u
#define SSS_AES_STATUS 0x0404u
#define SSS_AES_STATUS_INPUT_READY 0x2u
#define SSS_AES_STATUS_BUSY 0x4u
#define SSS_AES_STATUS_DONE 0x8u  // write 8 to acknowledge
#define SSS_AES_TEXT_LEN_LO 0x0408u
#define SSS_AES_TEXT_LEN_HI 0x040cu
#define SSS_AES_DATA_IN 0x0410u   // four words, PRF message input
#define SSS_AES_DATA_OUT 0x0420u  // four words: GCM tag, PRF block output
#define SSS_AES_CBC_IV 0x0430u    // four words
#define SSS_AES_GCM_IV 0x0440u    // three words
#define SSS_AES_KEY 0x0480u       // eight words; a plain key fills the last ones
#define SSS_AES_AAD_LEN_LO 0x04a0u
#define SSS_AES_AAD_LEN_HI 0x04a4u

// AES control word = base | key size | mode | direction.
#define SSS_AES_CTRL_BASE 0x0f88u
#define SSS_AES_CTRL_KEY_128 0x00u
#define SSS_AES_CTRL_KEY_192 0x10u
#define SSS_AES_CTRL_KEY_256 0x20u
#define SSS_AES_CTRL_MODE_CBC 0x0002u
#define SSS_AES_CTRL_MODE_GCM 0x4004u
#define SSS_AES_CTRL_DECRYPT 0x1u
// The key manager's PRF mode: one block of PRF output from the fed message.
#define SSS_AES_CTRL_PRF 0x4ea0u

// Key manager.
#define SSS_KM_CMD 0x2000u
#define SSS_KM_STATUS 0x2004u  // acknowledge by writing the bits back
#define SSS_KM_STATUS_DONE 0x001u
#define SSS_KM_STATUS_RED_KEY_ERR 0x002u
#define SSS_KM_STATUS_IMPORT_ERR 0x008u
#define SSS_KM_STATUS_BUSY 0x010u
#define SSS_KM_STATUS_KEY_PRESENT 0x020u
#define SSS_KM_STATUS_ROOT_ERR 0x600u  // bits 9 and 10
#define SSS_KM_BLACK_KEY 0x2080u       // twelve words
#define SSS_KM_BLACK_KEY_WORDS 12u
#define SSS_KM_PRF_KEY 0x20a0u  // eight words
#define SSS_KM_PRF_KEY_WORDS 8u
#define SSS_KM_ROOT_CTX 0x2100u  // fifteen words
#define SSS_KM_ROOT_CTX_WORDS 15u
#define SSS_KM_ROOT_CTX_LEN 0x2140u
#define SSS_KM_MODE 0x2200u
#define SSS_KM_ENABLE 0x2800u

#define SSS_KM_CMD_DESTROY_AES_KEY 0x1000u
#define SSS_KM_CMD_DERIVE_ROOT_KEY 0x1810u
#define SSS_KM_CMD_IMPORT_BLACK_KEY 0x2c10u
#define SSS_KM_CMD_LOAD_RED_KEY 0x0410u
#define SSS_KM_CMD_LOAD_PRF_KEY 0x1410u

// Public-key engine.
#define SSS_PKE_BASE 0x4000u
#define SSS_PKE_CONFIG 0x4000u
#define SSS_PKE_CMD 0x4004u  // write to start a step
#define SSS_PKE_CMD_BUSY 0x1u
#define SSS_PKE_OPERANDS 0x4008u  // source 1, source 2, 0, destination (one byte each)
#define SSS_PKE_PARAMS 0x400cu
#define SSS_PKE_PARAMS_VALUE 0x82440u
#define SSS_PKE_OPERAND_FLAGS 0x4010u  // bit n cleared once slot n is loaded
#define SSS_PKE_SLOTS 0x5000u
#define SSS_PKE_SLOT_SIZE 576u
#define SSS_PKE_SLOT_WORDS 144u

// Key-manager context region (I/O region 25): the two words of the root-key context.
#define SSS_KM_CTX_WORD0 0x4u
#define SSS_KM_CTX_WORD1 0x8u
