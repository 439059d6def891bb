// AES unit of the SSS engine: CBC and GCM over DMA descriptor lists built from the physical
// ranges of the caller's buffers. One operation at a time; every operation polls the engine
// to its end and clears the key from the engine before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

// Modes of config_aes_mode and load_aes_iv.
#define SSS_AES_MODE_ECB 0u
#define SSS_AES_MODE_CBC 1u
#define SSS_AES_MODE_GCM 2u

// Slots of the descriptor table, and the pages one buffer may span.
#define SSS_AES_DESC_SLOTS 100u
#define SSS_AES_MAX_BUF_PAGES 255u

// The input length on success, else a negative status.
int run_aes_cbc(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len, uint32_t mode,
                uint32_t key_type, bool encrypt);

// The input length on success, ERR_FAULT when a decryption's tag does not match (also after
// a failed run), else a negative status. The tag out is written only after a successful run.
int run_aes_gcm(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t in_len, uint8_t *out,
                size_t out_len, uint32_t key_type, const uint8_t *tag_in, size_t tag_in_len,
                uint8_t *tag_out, size_t tag_out_len, bool encrypt);

// The steps, shared by both operations.
int config_aes_mode(uint32_t mode, size_t key_len, uint32_t key_type, bool encrypt);
int load_aes_key(const uint8_t *key, size_t key_len, uint32_t key_type);
int load_aes_iv(const uint8_t *iv, size_t iv_len, uint32_t mode);
int run_aes_dma_desc(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len,
                     const uint8_t *aad, size_t aad_len);
// Fills the input or output half of the slots from first_slot on with the buffer's
// physical ranges: the next free slot, or -1 (the buffer is then not mapped).
int map_aes_dma_buf(const void *buf, size_t len, bool input, uint32_t first_slot);
void clear_aes_key(uint32_t key_type);
