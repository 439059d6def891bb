// Registers of the SSS engine's AES unit and of the engine's DMA front end, as offsets into
// the engine register window.
#pragma once

#include <cstdint>

#define SSS_DMA_CTRL 0x0014u
#define SSS_DMA_CTRL_STOP_BITS 0xcu  // bits 2 and 3, cleared before each run
#define SSS_DMA_TABLE_HI 0x0030u
#define SSS_DMA_TABLE_LO 0x0034u
#define SSS_DMA_TABLE_LEN 0x0038u
#define SSS_DMA_DESC_FORMAT 0x003cu
#define SSS_DMA_DESC_FORMAT_WORD 0x40u

#define SSS_IRQ_STATUS 0x018cu
#define SSS_IRQ_PENDING_MASK 0x01008041u  // bits 0, 6, 15 and 24
#define SSS_IRQ_AES_COMPLETE 0x01000041u  // bits 0, 6 and 24

#define SSS_AES_CTRL 0x0400u
#define SSS_AES_STATUS 0x0404u
#define SSS_AES_STATUS_INPUT_READY 0x2u
#define SSS_AES_STATUS_BUSY 0x4u
#define SSS_AES_STATUS_DONE 0x8u
#define SSS_AES_TEXT_LEN_LO 0x0408u
#define SSS_AES_TEXT_LEN_HI 0x040cu
#define SSS_AES_DATA_IN 0x0410u
#define SSS_AES_DATA_OUT 0x0420u  // the GCM tag after a GCM run
#define SSS_AES_CBC_IV 0x0430u
#define SSS_AES_GCM_IV 0x0440u
#define SSS_AES_KEY 0x0480u  // eight words; a plain key sits in the last key-length bytes
#define SSS_AES_KEY_WORDS 8u
#define SSS_AES_AAD_LEN_LO 0x04a0u
#define SSS_AES_AAD_LEN_HI 0x04a4u

// Control word: base | key size | mode | direction.
#define SSS_AES_CTRL_BASE 0xf88u
#define SSS_AES_CTRL_KEY_128 0x00u
#define SSS_AES_CTRL_KEY_192 0x10u
#define SSS_AES_CTRL_KEY_256 0x20u
#define SSS_AES_CTRL_MODE_CBC 0x2u
#define SSS_AES_CTRL_MODE_GCM 0x4004u
#define SSS_AES_CTRL_DECRYPT 0x1u

// Polling budgets, counted in register reads.
#define SSS_AES_DMA_POLL_READS 1048575u
