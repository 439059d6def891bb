#define LOG_TAG "hwkey_srv"

#include "app/vaultcore/hwkey_dev.h"

#include <velka/assert.h>
#include <velka/log.h>
#include <velka/mem.h>
#include <velka/mmio.h>

#include <cstring>

#include "app/vaultcore/hwkey_deps.h"

namespace {

#define FUSE_KEY_HEAD_LEN 32u
#define FUSE_KEY_TAIL_LEN 16u
#define CORSEL_ROW_A 0x10u
#define CORSEL_ROW_B 0x50u
#define SWK_OFFSET 0x708u

void wipe(void *p, size_t len) {
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < len; i++) {
        b[i] = 0;
    }
}

const uint8_t *map_region(uint32_t region, uint32_t prot) {
    void *p = mmap(nullptr, HWKEY_STORED_REGION_SIZE, prot | MMAP_IO_REGION, (handle_t)region, 0);
    return p == MMAP_FAILED ? nullptr : (const uint8_t *)p;
}

int unmap_region(const uint8_t *base) {
    return munmap((void *)base, HWKEY_STORED_REGION_SIZE);
}

// Fuse and ROM data are read as 32-bit words.
void read_words(const uint8_t *base, uint32_t offset, uint8_t *out, size_t len) {
    for (size_t i = 0; i < len; i += 4) {
        uint32_t w = mmio_read32((uintptr_t)(base + offset + i));
        memcpy(out + i, &w, 4);
    }
}

}  // namespace

uint32_t get_bk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    VASSERT(kbuf);
    VASSERT(klen);
    VASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc) + HWKEY_FUSE_KEY_LEN);

    uint8_t bk[HWKEY_FUSE_KEY_LEN] = {0};
    const uint8_t *fuse = map_region(FUSE_SW_CUSTOM_CONFIG_1, MMAP_READ);
    if (fuse == nullptr) {
        VLOG("Failed to map FUSE_SW_CUSTOM_CONFIG_1.\n");
        return HWKEY_STATUS_FAILED;
    }
    read_words(fuse, 0, bk, FUSE_KEY_HEAD_LEN);
    int rc = unmap_region(fuse);
    if (rc != 0) {
        VLOG("munmap() failed: %d\n", rc);
    }

    const uint8_t *spare = map_region(FUSE_CORSEL_SPARE, MMAP_READ | MMAP_WRITE);
    if (spare == nullptr) {
        VLOG("Failed to map FUSE_CORSEL_SPARE.\n");
        wipe(bk, sizeof(bk));
        return HWKEY_STATUS_FAILED;
    }
    for (uint32_t i = 0; i < FUSE_KEY_TAIL_LEN / 4; i++) {
        uint32_t w = mmio_read32((uintptr_t)(spare + CORSEL_ROW_A + 4 * i)) |
                     mmio_read32((uintptr_t)(spare + CORSEL_ROW_B + 4 * i));
        memcpy(bk + FUSE_KEY_HEAD_LEN + 4 * i, &w, 4);
    }
    rc = unmap_region(spare);
    if (rc != 0) {
        VLOG("munmap() failed: %d\n", rc);
    }

    uint32_t type = KEY_DESC_FUSE;
    memcpy(kbuf, &type, sizeof(type));
    memcpy(kbuf + sizeof(type), bk, sizeof(bk));
    *klen = sizeof(type) + sizeof(bk);
    wipe(bk, sizeof(bk));
    return HWKEY_STATUS_OK;
}

uint32_t get_swk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    VASSERT(kbuf);
    VASSERT(klen);
    VASSERT(kbuf_len >= HWKEY_SWK_LEN);

    const uint8_t *rom = map_region(ROM_HEAP, MMAP_READ);
    if (rom == nullptr) {
        VLOG("Failed to map ROM_HEAP.\n");
        return HWKEY_STATUS_FAILED;
    }
    uint8_t swk[HWKEY_SWK_LEN] = {0};
    read_words(rom, SWK_OFFSET, swk, sizeof(swk));
    int rc = unmap_region(rom);
    if (rc != 0) {
        VLOG("munmap() failed: %d\n", rc);
    }
    memcpy(kbuf, swk, sizeof(swk));
    *klen = sizeof(swk);
    wipe(swk, sizeof(swk));
    return HWKEY_STATUS_OK;
}
