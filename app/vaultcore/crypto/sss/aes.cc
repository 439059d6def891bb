#define LOG_TAG "sss_aes"

#include "app/vaultcore/crypto/sss/aes.h"

#include <velka/assert.h>
#include <velka/log.h>
#include <velka/mem.h>
#include <velka/types.h>

#include <cstring>

#include "app/vaultcore/crypto/sss/keymgr.h"
#include "app/vaultcore/crypto/sss/sss_io.h"
#include "app/vaultcore/crypto/sss/sss_regs.h"
#include "app/vaultcore/secure_wipe.h"

namespace {

#define DESC_SLOT_SIZE 32u
#define DESC_SIZE 16u
#define DMA_BUF_FLAGS (DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE | DMA_FLAG_MULTI_RANGE)
#define DMA_TABLE_FLAGS (DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE)
#define GCM_TAG_BUF_SIZE 32u
#define ENGINE_TAG_SIZE 16u

// One page-aligned descriptor table, used by one operation at a time.
alignas(4096) uint8_t desc_table[4096];

#define SSS_AES_KEY_WORDS 8u

uint32_t rd(uint32_t offset) {
    return sss_read(offset);
}

void wr(uint32_t offset, uint32_t value) {
    sss_write(offset, value);
}

void write_words(uint32_t offset, const uint8_t *bytes, size_t len) {
    for (size_t i = 0; i < len; i += 4) {
        uint32_t w = 0;
        memcpy(&w, bytes + i, 4);
        wr(offset + (uint32_t)i, w);
    }
}

void put_le32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}

void write_desc(uint8_t *desc, uint64_t paddr, uint32_t len) {
    put_le32(desc, SSS_DMA_DESC_FORMAT_VALUE);
    put_le32(desc + 4, (uint32_t)(paddr >> 32));
    put_le32(desc + 8, (uint32_t)paddr);
    put_le32(desc + 12, len);
}

uint8_t *slot_desc(uint32_t slot, bool input) {
    return desc_table + slot * DESC_SLOT_SIZE + (input ? 0 : DESC_SIZE);
}

bool engine_busy(void) {
    return (rd(SSS_AES_STATUS) & SSS_AES_STATUS_BUSY) != 0;
}

// Acknowledges interrupts left pending by an earlier run: 0, or ERR_BAD_STATE when they
// do not clear.
int clear_pending_irqs(void) {
    uint32_t pending = rd(SSS_INT_STATUS) & SSS_INT_PENDING_MASK;
    if (pending != 0) {
        wr(SSS_INT_STATUS, pending);
        if ((rd(SSS_INT_STATUS) & SSS_INT_PENDING_MASK) != 0) {
            VLOG("Fail to clear pending interrupts\n");
            return ERR_BAD_STATE;
        }
    }
    return 0;
}

// Constant time: every byte is compared, no early exit.
bool tags_equal(const uint8_t *a, const uint8_t *b, size_t len) {
    uint8_t diff = 0;
    for (size_t i = 0; i < len; i++) {
        diff |= (uint8_t)(a[i] ^ b[i]);
    }
    return diff == 0;
}

size_t page_span(const void *buf, size_t len, size_t page) {
    size_t head = (uintptr_t)buf % page;
    return (head + len + page - 1) / page;
}

}  // namespace

int config_aes_mode(uint32_t mode, size_t key_len, uint32_t key_type, bool encrypt) {
    uint32_t size_bits = 0;
    if (key_type == SSS_KEY_PLAIN) {
        if (key_len == 16) {
            size_bits = SSS_AES_CTRL_KEY_128;
        } else if (key_len == 24) {
            size_bits = SSS_AES_CTRL_KEY_192;
        } else if (key_len == 32) {
            size_bits = SSS_AES_CTRL_KEY_256;
        } else {
            VLOG("Bad key len %ld\n", (long)key_len);
            return ERR_BAD_ARGS;
        }
    } else if (key_type == SSS_KEY_BLACK) {
        if (key_len != 48) {
            return ERR_BAD_ARGS;
        }
        size_bits = SSS_AES_CTRL_KEY_256;
    } else {
        VLOG("Bad key type %d\n", (int)key_type);
        return ERR_BAD_ARGS;
    }

    uint32_t mode_bits = 0;
    if (mode == SSS_AES_MODE_CBC) {
        mode_bits = SSS_AES_CTRL_MODE_CBC;
    } else if (mode == SSS_AES_MODE_GCM) {
        mode_bits = SSS_AES_CTRL_MODE_GCM;
    } else if (mode != SSS_AES_MODE_ECB) {
        VLOG("Bad mode %d\n", (int)mode);
        return ERR_BAD_ARGS;
    }
    wr(SSS_AES_CTRL,
       SSS_AES_CTRL_BASE | size_bits | mode_bits | (encrypt ? 0 : SSS_AES_CTRL_DECRYPT));
    return 0;
}

int load_aes_key(const uint8_t *key, size_t key_len, uint32_t key_type) {
    if (key_len > 48) {
        VLOG("Wrong key len size\n");
        return ERR_BAD_ARGS;
    }
    uint8_t buf[48] = {0};
    memcpy(buf, key, key_len);

    int rc = 0;
    if (key_type == SSS_KEY_PLAIN) {
        if (key_len == 16 || key_len == 24 || key_len == 32) {
            uint32_t first = SSS_AES_KEY + (uint32_t)(32 - key_len);
            write_words(first, buf, key_len);
        } else {
            rc = ERR_BAD_ARGS;
        }
    } else if (key_type == SSS_KEY_BLACK) {
        rc = keymgr_load_black_key(buf, key_len, 32);
    } else {
        VLOG("Unsupported key type %x\n", key_type);
        rc = ERR_BAD_ARGS;
    }
    secure_wipe(buf, sizeof(buf));
    return rc;
}

int load_aes_iv(const uint8_t *iv, size_t iv_len, uint32_t mode) {
    if (mode == SSS_AES_MODE_ECB) {
        return 0;
    }
    if (mode != SSS_AES_MODE_CBC && mode != SSS_AES_MODE_GCM) {
        return ERR_BAD_ARGS;
    }
    size_t want = mode == SSS_AES_MODE_CBC ? 16 : 12;
    if (iv_len != want) {
        return ERR_BAD_LEN;
    }
    uint8_t buf[16] = {0};
    memcpy(buf, iv, iv_len);
    write_words(mode == SSS_AES_MODE_CBC ? SSS_AES_CBC_IV : SSS_AES_GCM_IV, buf, iv_len);
    secure_wipe(buf, sizeof(buf));
    return 0;
}

void clear_aes_key(uint32_t key_type) {
    if (key_type == SSS_KEY_PLAIN) {
        for (uint32_t i = 0; i < SSS_AES_KEY_WORDS; i++) {
            wr(SSS_AES_KEY + 4 * i, 0);
        }
    } else if (key_type == SSS_KEY_BLACK) {
        keymgr_destroy_aes_key();
    }
}

int map_aes_dma_buf(const void *buf, size_t len, bool input, uint32_t first_slot) {
    size_t page = velka_page_size();
    // The page count bounds the request; the page span must also fit the range array, or
    // an unaligned buffer of 255 pages and a bit would need one record more than it holds.
    if (len / page > SSS_AES_MAX_BUF_PAGES || page_span(buf, len, page) > DMA_MAX_RANGES) {
        VLOG("message length exceeds the limitation\n");
        return -1;
    }
    phys_range ranges[DMA_MAX_RANGES];
    memset(ranges, 0, sizeof(ranges));
    int count = dma_map((void *)buf, (uint32_t)len, DMA_BUF_FLAGS, ranges);
    if (count < 0) {
        VLOG("Fail to prepare dma\n");
        return -1;
    }

    uint32_t slot = first_slot;
    uint64_t covered = 0;
    for (int i = 0; i < count && covered < len; i++) {
        if (slot >= SSS_AES_DESC_SLOTS) {
            break;
        }
        write_desc(slot_desc(slot, input), ranges[i].paddr, (uint32_t)ranges[i].size);
        covered += ranges[i].size;
        slot++;
    }
    if (covered < len) {
        // Out of slots (or ranges): the mapping must not outlive the failure.
        dma_unmap((void *)buf, (uint32_t)len, DMA_BUF_FLAGS);
        return -1;
    }
    return (int)slot;
}

int run_aes_dma_desc(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len,
                     const uint8_t *aad, size_t aad_len) {
    if (in_len == 0 || out_len == 0) {
        VLOG("input or output len invalid\n");
        return ERR_BAD_ARGS;
    }
    VASSERT(out);

    memset(desc_table, 0, SSS_AES_DESC_SLOTS * DESC_SLOT_SIZE);

    bool aad_mapped = false;
    bool in_mapped = false;
    bool out_mapped = false;
    int rc = 0;
    uint32_t in_slots = 0;
    uint32_t out_slots = 0;
    int next = 0;

    if (aad_len != 0) {
        if (aad == nullptr) {
            VLOG("Fail to read aad\n");
            return ERR_BAD_ARGS;
        }
        next = map_aes_dma_buf(aad, aad_len, true, 0);
        if (next < 0) {
            VLOG("Fail to prepare dma descr for aad\n");
            return ERR_BAD_STATE;
        }
        aad_mapped = true;
        in_slots = (uint32_t)next;
    }

    uint32_t text_first = in_slots;
    next = map_aes_dma_buf(in, in_len, true, text_first);
    if (next < 0) {
        VLOG("Fail to prepare dma descr for input\n");
        rc = ERR_BAD_STATE;
        goto out_unmap;
    }
    in_mapped = true;
    in_slots = (uint32_t)next;

    if (out == in) {
        for (uint32_t s = text_first; s < in_slots; s++) {
            memcpy(slot_desc(s - text_first, false), slot_desc(s, true), DESC_SIZE);
        }
        out_slots = in_slots - text_first;
    } else {
        next = map_aes_dma_buf(out, out_len, false, 0);
        if (next < 0) {
            VLOG("Fail to prepare dma descr for output\n");
            rc = ERR_BAD_STATE;
            goto out_unmap;
        }
        out_mapped = true;
        out_slots = (uint32_t)next;
    }

    {
        uint32_t table_len = DESC_SLOT_SIZE * (in_slots > out_slots ? in_slots : out_slots);
        phys_range table_range[DMA_MAX_RANGES];
        memset(table_range, 0, sizeof(table_range));
        rc = dma_map(desc_table, table_len, DMA_TABLE_FLAGS, table_range);
        if (rc < 0) {
            VLOG("Fail to prepare dma descr\n");
            goto out_unmap;
        }
        uint64_t table_pa = table_range[0].paddr;

        sss_clrbits(SSS_DMA_CTRL, SSS_DMA_CTRL_CLEAR_BITS);
        wr(SSS_DMA_DESC_FORMAT, SSS_DMA_DESC_FORMAT_VALUE);
        wr(SSS_DMA_TABLE_ADDR_LO, (uint32_t)table_pa);
        wr(SSS_DMA_TABLE_ADDR_HI, (uint32_t)(table_pa >> 32));
        wr(SSS_DMA_TABLE_LEN, table_len);

        rc = sss_poll_all(SSS_INT_STATUS, SSS_INT_DONE_MASK, SSS_AES_DMA_POLL_BUDGET, nullptr);
        if (rc == 0) {
            wr(SSS_INT_STATUS, SSS_INT_PENDING_MASK);
        } else {
            VLOG("AES timed out\n");
        }
        dma_unmap(desc_table, table_len, DMA_TABLE_FLAGS);
    }

out_unmap:
    if (out_mapped) {
        dma_unmap(out, (uint32_t)out_len, DMA_BUF_FLAGS);
    }
    if (in_mapped) {
        dma_unmap((void *)in, (uint32_t)in_len, DMA_BUF_FLAGS);
    }
    if (aad_mapped) {
        dma_unmap((void *)aad, (uint32_t)aad_len, DMA_BUF_FLAGS);
    }
    return rc;
}

int run_aes_cbc(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len, uint32_t mode,
                uint32_t key_type, bool encrypt) {
    if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr) {
        VLOG("Wrong input args\n");
        return ERR_BAD_ARGS;
    }
    if (in_len % 16 != 0) {
        VLOG("Only support input with block aligned size\n");
        return ERR_BAD_ARGS;
    }
    if (engine_busy()) {
        VLOG("AES is busy\n");
        VLOG("AES is busy for some reason.\n");
        return ERR_BUSY;
    }
    int rc = clear_pending_irqs();
    if (rc != 0) {
        return rc;
    }
    rc = config_aes_mode(mode, key_len, key_type, encrypt);
    if (rc != 0) {
        VLOG("Fail to config aes mode\n");
        return rc;
    }
    rc = load_aes_key(key, key_len, key_type);
    if (rc != 0) {
        VLOG("Fail to load key\n");
        return rc;
    }
    rc = load_aes_iv(iv, iv_len, mode);
    if (rc != 0) {
        VLOG("Fail to load IV\n");
        clear_aes_key(key_type);
        return rc;
    }
    rc = run_aes_dma_desc(in, in_len, out, out_len, nullptr, 0);
    clear_aes_key(key_type);
    return rc == 0 ? (int)in_len : rc;
}

int run_aes_gcm(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t in_len, uint8_t *out,
                size_t out_len, uint32_t key_type, const uint8_t *tag_in, size_t tag_in_len,
                uint8_t *tag_out, size_t tag_out_len, bool encrypt) {
    if (key == nullptr || iv == nullptr || in == nullptr) {
        VLOG("Wrong input args\n");
        return ERR_BAD_ARGS;
    }
    const uint8_t *tag_ptr = encrypt ? tag_out : tag_in;
    size_t tag_len = encrypt ? tag_out_len : tag_in_len;
    if (tag_len > GCM_TAG_BUF_SIZE || (tag_ptr == nullptr && tag_len != 0)) {
        VLOG("Wrong input args\n");
        return ERR_BAD_ARGS;
    }
    if (engine_busy()) {
        VLOG("AES is busy\n");
        return ERR_BUSY;
    }
    int rc = clear_pending_irqs();
    if (rc != 0) {
        return rc;
    }
    rc = config_aes_mode(SSS_AES_MODE_GCM, key_len, key_type, encrypt);
    if (rc != 0) {
        VLOG("Fail to config aes mode\n");
        return rc;
    }
    wr(SSS_AES_AAD_LEN_LO, (uint32_t)aad_len);
    wr(SSS_AES_AAD_LEN_HI, 0);
    wr(SSS_AES_TEXT_LEN_LO, (uint32_t)in_len);
    wr(SSS_AES_TEXT_LEN_HI, 0);

    rc = load_aes_key(key, key_len, key_type);
    if (rc != 0) {
        VLOG("Fail to load key\n");
        return rc;
    }
    rc = load_aes_iv(iv, iv_len, SSS_AES_MODE_GCM);
    if (rc != 0) {
        VLOG("Fail to load IV\n");
        clear_aes_key(key_type);
        return rc;
    }

    int dma_rc = run_aes_dma_desc(in, in_len, out, out_len, aad, aad_len);

    uint8_t tag[GCM_TAG_BUF_SIZE] = {0};
    for (uint32_t i = 0; i < ENGINE_TAG_SIZE / 4; i++) {
        put_le32(tag + 4 * i, rd(SSS_AES_DATA_OUT + 4 * i));
    }
    wr(SSS_AES_STATUS, SSS_AES_STATUS_DONE);

    rc = dma_rc == 0 ? (int)in_len : dma_rc;
    // After a failed run the tag registers hold whatever the engine computed last (possibly
    // another client's PRF block): nothing of them leaves the driver then. A decryption
    // still compares (the result only says equal or not), and a mismatch outranks the DMA
    // status.
    if (encrypt) {
        if (dma_rc == 0 && tag_out_len != 0) {
            memcpy(tag_out, tag, tag_out_len);
        }
    } else if (tag_in_len != 0) {
        if (!tags_equal(tag_in, tag, tag_in_len)) {
            VLOG("Tag hash mismatch\n");
            rc = ERR_FAULT;
        }
    }
    secure_wipe(tag, sizeof(tag));
    clear_aes_key(key_type);
    return rc;
}
