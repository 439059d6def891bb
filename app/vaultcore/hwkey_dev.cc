// The slot table, the opaque key sources behind the handle slots, and the stored key
// material they read.
#define LOG_TAG "hwkey_srv"

#include "app/vaultcore/hwkey_dev.h"

#include <openssl/cipher.h>
#include <velka/assert.h>
#include <velka/log.h>
#include <velka/mem.h>
#include <velka/mmio.h>

#include <cstring>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwkey_handles.h"
#include "app/vaultcore/hwkey_kak.h"
#include "app/vaultcore/hwkey_kdf.h"
#include "app/vaultcore/secure_wipe.h"
#include "lib/lpb_tesh/lpb_tesh.h"

#define HWKEY_SWK_LEN 32u

namespace {

#define AES_IV_LEN 16u
#define TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN 16u
#define TASKLIFT_KEY_ROLLBACK_VERSION 5u
#define FUSE_KEY_HEAD_LEN 32u
#define FUSE_KEY_TAIL_LEN 16u
#define CORSEL_ROW_A 0x10u
#define CORSEL_ROW_B 0x50u
#define SWK_OFFSET 0x708u

const char tasklift_key_context[] = "tasklift_encryption_key";

void put_le32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}

// A key stored as a 16-byte IV followed by its AES-CBC ciphertext under a wrapping key.
struct wrapped_key_data;
typedef int (*wrapping_key_getter)(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                                   size_t *klen);
struct wrapped_key_data {
    const uint8_t *encrypted_key;
    const uint32_t *encrypted_key_size_ptr;
    uint32_t unused;
    wrapping_key_getter get_wrapping_key;
};

struct versioned_key_data {
    uint32_t rollback_version;
};

int get_swk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen);
int get_bk_key_opaque(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len, size_t *klen);
int get_tasklift_key_opaque_derived(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                                    size_t *klen);

int get_swk_key_tasklift(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                         size_t *klen) {
    return get_swk_key(kbuf, kbuf_len, klen);
}

int get_swk_key_mienward(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                         size_t *klen) {
    return get_swk_key(kbuf, kbuf_len, klen);
}

const app_uuid *const hwaes_readers[] = {&hwaes_reader_uuid};

const uint32_t tasklift_wrapped_key1_size = sizeof(deploy_tasklift_wrapped_key1);
const uint32_t mienward_wrapped_key1_size = sizeof(deploy_mienward_wrapped_key1);

const wrapped_key_data tasklift_key1_data = {deploy_tasklift_wrapped_key1,
                                             &tasklift_wrapped_key1_size, 0, get_swk_key_tasklift};
const wrapped_key_data mienward_key1_data = {deploy_mienward_wrapped_key1,
                                             &mienward_wrapped_key1_size, 0, get_swk_key_mienward};
const versioned_key_data tasklift_key2_data = {TASKLIFT_KEY_ROLLBACK_VERSION};

const opaque_key_source key_sources[] = {
    {hwaes_readers, 1, nullptr, get_bk_key_opaque},
    {hwaes_readers, 1, &tasklift_key1_data, get_derived_key_opaque_adapter},
    {hwaes_readers, 1, &tasklift_key2_data, get_tasklift_key_opaque_derived},
    {hwaes_readers, 1, nullptr, get_bk_key_opaque},
    {hwaes_readers, 1, &mienward_key1_data, get_derived_key_opaque_adapter},
};

const key_slot slot_table[] = {
    {"com.corvale.velka.sealforge.kak", &sealforge_client_uuid, nullptr, get_lw_kak_key},
    {"com.corvale.velka.pelmor_rescue.outbound_kak", &pelmor_rescue_client_uuid, nullptr,
     get_pelmor_rescue_kak_key},
    {"com.corvale.velka.pelmor_rescue.inbound_kak", &pelmor_rescue_client_uuid, nullptr,
     get_pelmor_rescue_kak_key},
    {"com.corvale.velka.tasklift.encrypt.key.0", &tasklift_client_uuid, &key_sources[0],
     get_key_handle},
    {"com.corvale.velka.tasklift.encrypt.key.1", &tasklift_client_uuid, &key_sources[1],
     get_key_handle},
    {"com.corvale.velka.tasklift.encrypt.key.2", &tasklift_client_uuid, &key_sources[2],
     get_key_handle},
    {"com.corvale.velka.mienward.encrypt.key.0", &mienward_client_uuid, &key_sources[3],
     get_key_handle},
    {"com.corvale.velka.mienward.encrypt.key.1", &mienward_client_uuid, &key_sources[4],
     get_key_handle},
};

const uint8_t *map_region(uint32_t region, uint32_t prot) {
    void *p = mmap(nullptr, HWKEY_STORED_REGION_SIZE, prot | MMAP_IO_REGION, (handle_t)region, 0);
    return p == MMAP_FAILED ? nullptr : (const uint8_t *)p;
}

void unmap_region(const uint8_t *base) {
    int rc = munmap((void *)base, HWKEY_STORED_REGION_SIZE);
    if (rc != 0) {
        VLOG("munmap() failed: %d\n", rc);
    }
}

uint32_t read_word(const uint8_t *base, uint32_t offset) {
    return mmio_read32((uintptr_t)(base + offset));
}

// Fuse and ROM data are read as 32-bit words.
void read_words(const uint8_t *base, uint32_t offset, uint8_t *out, size_t len) {
    for (size_t i = 0; i < len; i += 4) {
        put_le32(out + i, read_word(base, offset + (uint32_t)i));
    }
}

}  // namespace

const key_slot *hwkey_slot_table(size_t *count) {
    *count = sizeof(slot_table) / sizeof(slot_table[0]);
    return slot_table;
}

namespace {

int get_bk_key_opaque(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    return get_bk_key(kbuf, kbuf_len, klen);
}

int hwkey_get_derived_key(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                          size_t *klen) {
    VASSERT(klen);
    VASSERT(data);
    VASSERT(data->encrypted_key_size_ptr);

    uint8_t wrapping_key[HWKEY_SWK_LEN] = {0};
    size_t wrapping_key_len = 0;
    int rc = data->get_wrapping_key(data, wrapping_key, sizeof(wrapping_key), &wrapping_key_len);
    if (rc != 0) {
        secure_wipe(wrapping_key, sizeof(wrapping_key));
        return rc;
    }
    const EVP_CIPHER *cipher = nullptr;
    if (wrapping_key_len == 32) {
        cipher = EVP_aes_256_cbc();
    } else if (wrapping_key_len == 16) {
        cipher = EVP_aes_128_cbc();
    } else {
        VLOG("invalid key length: (%zd)\n", (ptrdiff_t)wrapping_key_len);
        secure_wipe(wrapping_key, sizeof(wrapping_key));
        return HWKEY_STATUS_FAILED;
    }

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        secure_wipe(wrapping_key, sizeof(wrapping_key));
        return HWKEY_STATUS_FAILED;
    }
    uint32_t blob_size = *data->encrypted_key_size_ptr;
    int out_len = 0;
    if (!EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr)) {
        VLOG("Initializing decryption algorithm failed\n");
        rc = HWKEY_STATUS_FAILED;
    } else if (blob_size <= AES_IV_LEN) {
        VLOG("Encrypted key is too small\n");
        rc = HWKEY_STATUS_FAILED;
    } else if (kbuf_len < blob_size - AES_IV_LEN) {
        VLOG("Not enough space in output buffer\n");
        rc = HWKEY_STATUS_BAD_LENGTH;
    } else if (!EVP_DecryptInit_ex(ctx, nullptr, nullptr, wrapping_key, data->encrypted_key) ||
               !EVP_CIPHER_CTX_set_padding(ctx, 0)) {
        VLOG("Initializing decryption algorithm failed\n");
        rc = HWKEY_STATUS_FAILED;
    } else if (!EVP_DecryptUpdate(ctx, kbuf, &out_len, data->encrypted_key + AES_IV_LEN,
                                  (int)(blob_size - AES_IV_LEN))) {
        VLOG("EVP_DecryptUpdate failed\n");
        rc = HWKEY_STATUS_FAILED;
    } else {
        VASSERT(out_len >= 0 &&
                (unsigned int)out_len == *data->encrypted_key_size_ptr - AES_IV_LEN);
        if (!EVP_DecryptFinal_ex(ctx, kbuf + out_len, &out_len)) {
            VLOG("EVP_DecryptFinal failed\n");
            rc = HWKEY_STATUS_FAILED;
        } else {
            VASSERT(out_len == 0);
            *klen = blob_size - AES_IV_LEN;
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    secure_wipe(wrapping_key, sizeof(wrapping_key));
    return rc;
}

}  // namespace

int get_derived_key_opaque_adapter(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                                   size_t *klen) {
    const auto *data = (const wrapped_key_data *)src->priv;
    VASSERT(data);
    VASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc));
    put_le32(kbuf, KEY_DESC_PLAIN);
    int rc =
        hwkey_get_derived_key(data, kbuf + sizeof(uint32_t), kbuf_len - sizeof(uint32_t), klen);
    if (rc != 0) {
        VLOG("get_swk_key failed\n");
        return rc;
    }
    *klen += sizeof(uint32_t);
    return HWKEY_STATUS_OK;
}

namespace {

int get_tasklift_key_opaque_derived(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                                    size_t *klen) {
    const auto *data = (const versioned_key_data *)src->priv;
    VASSERT(data);
    VASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc));
    put_le32(kbuf, KEY_DESC_PLAIN);
    *klen = TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN;

    // A shared 16-byte key of the tasklift client, running version 5: the request the
    // versioned derivation sends for that client, version and context.
    int rc = HWKEY_STATUS_INVALID;
    VASSERT(kbuf_len - sizeof(uint32_t) >= TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN);
    if (data->rollback_version <= HWKEY_MAX_ROLLBACK_VERSION) {
        rc = hwkey_derive_versioned_tesh(
            &tasklift_client_uuid, true, TESH_VERSION_RUNNING, data->rollback_version,
            (const uint8_t *)tasklift_key_context, sizeof(tasklift_key_context),
            kbuf + sizeof(uint32_t), TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN);
    }
    if (rc != 0) {
        VLOG("get_tasklift_key_derived failed: %d\n", rc);
        return rc;
    }
    *klen = sizeof(uint32_t) + TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN;
    return HWKEY_STATUS_OK;
}

}  // namespace

int get_bk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    VASSERT(kbuf);
    VASSERT(klen);
    VASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc) + HWKEY_FUSE_KEY_LEN);

    const uint8_t *fuse = map_region(FUSE_SW_CUSTOM_CONFIG_1, MMAP_READ);
    if (fuse == nullptr) {
        VLOG("Failed to map FUSE_SW_CUSTOM_CONFIG_1.\n");
        return HWKEY_STATUS_FAILED;
    }
    uint8_t bk[HWKEY_FUSE_KEY_LEN] = {0};
    read_words(fuse, 0, bk, FUSE_KEY_HEAD_LEN);
    unmap_region(fuse);

    const uint8_t *spare = map_region(FUSE_CORSEL_SPARE, MMAP_READ | MMAP_WRITE);
    if (spare == nullptr) {
        VLOG("Failed to map FUSE_CORSEL_SPARE.\n");
        secure_wipe(bk, sizeof(bk));
        return HWKEY_STATUS_FAILED;
    }
    for (uint32_t i = 0; i < FUSE_KEY_TAIL_LEN; i += 4) {
        uint32_t w = read_word(spare, CORSEL_ROW_A + i) | read_word(spare, CORSEL_ROW_B + i);
        put_le32(bk + FUSE_KEY_HEAD_LEN + i, w);
    }
    unmap_region(spare);

    put_le32(kbuf, KEY_DESC_FUSE);
    memcpy(kbuf + sizeof(uint32_t), bk, sizeof(bk));
    *klen = sizeof(uint32_t) + sizeof(bk);
    secure_wipe(bk, sizeof(bk));
    return HWKEY_STATUS_OK;
}

namespace {

int get_swk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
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
    unmap_region(rom);
    memcpy(kbuf, swk, sizeof(swk));
    *klen = sizeof(swk);
    secure_wipe(swk, sizeof(swk));
    return HWKEY_STATUS_OK;
}

}  // namespace
