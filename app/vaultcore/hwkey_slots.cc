#define LOG_TAG "hwkey_srv"

#include "app/vaultcore/hwkey_slots.h"

#include <openssl/cipher.h>
#include <velka/assert.h>
#include <velka/hwrng.h>
#include <velka/log.h>

#include <cstring>

#include "app/vaultcore/hwkey_dev.h"

namespace {

#define TOKEN_DRAW_LEN 34u
#define AES_IV_LEN 16u
#define TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN 16u
#define TASKLIFT_KEY_ROLLBACK_VERSION 5u
#define MAX_ROLLBACK_VERSION 255u
#define VERSIONED_LABEL "DERIVE VER SHARED"
#define VERSIONED_PAD_LEN 28u
#define TASKLIFT_CONTEXT "tasklift_encryption_key"

void wipe(void *p, size_t len) {
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < len; i++) {
        b[i] = 0;
    }
}

void put_le32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}

uint32_t get_swk_key_tasklift(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                              size_t *klen) {
    return get_swk_key(kbuf, kbuf_len, klen);
}

uint32_t get_swk_key_mienward(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                              size_t *klen) {
    return get_swk_key(kbuf, kbuf_len, klen);
}

const app_uuid *const hwaes_readers[] = {&hwaes_reader_uuid};

const uint32_t tasklift_wrapped_key1_size = sizeof(tasklift_wrapped_key1);
const uint32_t mienward_wrapped_key1_size = sizeof(mienward_wrapped_key1);

const wrapped_key_data tasklift_key1_data = {tasklift_wrapped_key1, &tasklift_wrapped_key1_size, 0,
                                             get_swk_key_tasklift};
const wrapped_key_data mienward_key1_data = {mienward_wrapped_key1, &mienward_wrapped_key1_size, 0,
                                             get_swk_key_mienward};
const versioned_key_data tasklift_key2_data = {TASKLIFT_KEY_ROLLBACK_VERSION};

const opaque_key_source key_sources[] = {
    {hwaes_readers, 1, nullptr, get_bk_key_opaque},
    {hwaes_readers, 1, &tasklift_key1_data, get_derived_key_opaque_adapter},
    {hwaes_readers, 1, &tasklift_key2_data, get_tasklift_key_opaque_derived},
    {hwaes_readers, 1, nullptr, get_bk_key_opaque},
    {hwaes_readers, 1, &mienward_key1_data, get_derived_key_opaque_adapter},
};

// Fills token with 31 non-zero random bytes and a NUL: 0 or the random service's status.
int draw_token(char *token) {
    uint8_t draw[TOKEN_DRAW_LEN];
    size_t filled = 0;
    int rc = 0;
    while (filled < HWKEY_OPAQUE_HANDLE_SIZE - 1) {
        rc = hwrng_read_bytes(draw, sizeof(draw));
        if (rc != 0) {
            break;
        }
        filled = 0;
        for (size_t i = 0; i < sizeof(draw) && filled < HWKEY_OPAQUE_HANDLE_SIZE - 1; i++) {
            if (draw[i] != 0) {
                token[filled++] = (char)draw[i];
            }
        }
    }
    token[HWKEY_OPAQUE_HANDLE_SIZE - 1] = 0;
    wipe(draw, sizeof(draw));
    return rc;
}

// Builds the versioned-derivation buffer of a shared tasklift key: the label with its NUL,
// the client's identity, zero padding, then the context with its NUL. Returns its length.
size_t build_tasklift_context(uint8_t *buf, size_t cap) {
    static const char label[] = VERSIONED_LABEL;
    static const char context[] = TASKLIFT_CONTEXT;
    size_t len = sizeof(label) + sizeof(app_uuid) + VERSIONED_PAD_LEN + sizeof(context);
    VASSERT(len <= cap);
    memset(buf, 0, len);
    size_t pos = 0;
    memcpy(buf + pos, label, sizeof(label));
    pos += sizeof(label);
    memcpy(buf + pos, tasklift_client_uuid.bytes, sizeof(app_uuid));
    pos += sizeof(app_uuid) + VERSIONED_PAD_LEN;
    memcpy(buf + pos, context, sizeof(context));
    return len;
}

uint32_t get_tasklift_key_derived(const versioned_key_data *data, uint8_t *kbuf, size_t kbuf_len) {
    VASSERT(kbuf_len >= TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN);
    if (data->rollback_version > MAX_ROLLBACK_VERSION) {
        return HWKEY_STATUS_INVALID;
    }
    uint8_t ctx[128];
    size_t ctx_len = build_tasklift_context(ctx, sizeof(ctx));
    uint8_t hdr[16] = {0};
    put_le32(hdr, TESH_OP_DERIVE_VERSIONED);
    put_le32(hdr + 4, TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN);
    put_le32(hdr + 8, (uint32_t)ctx_len);
    hdr[12] = (uint8_t)data->rollback_version;
    hdr[13] = TESH_VERSION_RUNNING;

    size_t payload_len = 0;
    int rc = lpb_tesh_call(hdr, sizeof(hdr), ctx, ctx_len, nullptr, 0, kbuf,
                           TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN, &payload_len);
    uint32_t result = HWKEY_STATUS_OK;
    // Any status but 0 is a failure: a payload that came with one is no key.
    if (rc != 0 || payload_len != TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN) {
        wipe(kbuf, TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN);
        result = HWKEY_STATUS_FAILED;
    }
    wipe(ctx, sizeof(ctx));
    return result;
}

}  // namespace

const key_slot hwkey_slot_table[HWKEY_SLOT_COUNT] = {
    // Key-agreement key and its two rescue variants: their handlers come with the
    // security-chip work; without a handler a slot never matches.
    {"com.corvale.velka.sealforge.kak", &sealforge_client_uuid, nullptr, nullptr},
    {"com.corvale.velka.pelmor_rescue.outbound_kak", &pelmor_rescue_client_uuid, nullptr, nullptr},
    {"com.corvale.velka.pelmor_rescue.inbound_kak", &pelmor_rescue_client_uuid, nullptr, nullptr},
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

bool is_empty_token(const char *access_token) {
    if (access_token[0] == 0) {
        return true;
    }
    VASSERT(strnlen(access_token, HWKEY_OPAQUE_HANDLE_SIZE) == HWKEY_OPAQUE_HANDLE_SIZE - 1);
    return false;
}

bool is_allowed_to_read_opaque_key(const app_uuid *reader, const opaque_handle_node *handle) {
    VASSERT(handle);
    const key_slot *slot = handle->slot;
    VASSERT(slot);
    const auto *src = (const opaque_key_source *)slot->priv;
    if (src == nullptr) {
        return false;
    }
    for (size_t i = 0; i < src->allowed_count; i++) {
        if (memcmp(reader->bytes, src->allowed_uuids[i]->bytes, sizeof(reader->bytes)) == 0) {
            return true;
        }
    }
    return false;
}

uint32_t get_key_handle(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    VASSERT(kbuf);
    VASSERT(klen);
    VASSERT(slot);
    VASSERT(kbuf_len >= HWKEY_OPAQUE_HANDLE_SIZE);
    opaque_handle_node *entry = hwkey_find_handle_node(slot);
    VASSERT(entry);
    if (!is_empty_token(entry->token)) {
        return HWKEY_STATUS_EXISTS;
    }
    int rc = draw_token(entry->token);
    if (rc != 0) {
        wipe(entry->token, sizeof(entry->token));
        hwkey_remove_handle_node(entry);
        return (uint32_t)rc;
    }
    VASSERT(entry->token[HWKEY_OPAQUE_HANDLE_SIZE - 1] == 0);
    memcpy(kbuf, entry->token, HWKEY_OPAQUE_HANDLE_SIZE);
    *klen = HWKEY_OPAQUE_HANDLE_SIZE;
    return HWKEY_STATUS_OK;
}

uint32_t get_opaque_key(const app_uuid *reader, const char *token, uint8_t *kbuf, size_t kbuf_len,
                        size_t *klen) {
    for (opaque_handle_node *entry = hwkey_handle_nodes_first(); entry != nullptr;
         entry = hwkey_handle_nodes_next(entry)) {
        if (!is_allowed_to_read_opaque_key(reader, entry)) {
            continue;
        }
        VASSERT(!is_empty_token(entry->token));
        uint8_t diff = 0;
        for (size_t i = 0; i < HWKEY_OPAQUE_HANDLE_SIZE; i++) {
            diff |= (uint8_t)(entry->token[i] ^ token[i]);
        }
        if (diff == 0) {
            const auto *src = (const opaque_key_source *)entry->slot->priv;
            return src->retriever(src, kbuf, kbuf_len, klen);
        }
    }
    return HWKEY_STATUS_NOT_FOUND;
}

uint32_t get_bk_key_opaque(const opaque_key_source *src, uint8_t *kbuf, size_t kbuf_len,
                           size_t *klen) {
    (void)src;
    return get_bk_key(kbuf, kbuf_len, klen);
}

uint32_t hwkey_get_derived_key(const wrapped_key_data *data, uint8_t *kbuf, size_t kbuf_len,
                               size_t *klen) {
    VASSERT(klen);
    VASSERT(data);
    VASSERT(data->encrypted_key_size_ptr);

    uint8_t wrapping_key[HWKEY_SWK_LEN] = {0};
    size_t wrapping_key_len = 0;
    uint32_t rc =
        data->get_wrapping_key(data, wrapping_key, sizeof(wrapping_key), &wrapping_key_len);
    if (rc != 0) {
        wipe(wrapping_key, sizeof(wrapping_key));
        return rc;
    }
    const EVP_CIPHER *cipher = nullptr;
    if (wrapping_key_len == 32) {
        cipher = EVP_aes_256_cbc();
    } else if (wrapping_key_len == 16) {
        cipher = EVP_aes_128_cbc();
    } else {
        VLOG("invalid key length: (%zd)\n", (ptrdiff_t)wrapping_key_len);
        wipe(wrapping_key, sizeof(wrapping_key));
        return HWKEY_STATUS_FAILED;
    }

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        wipe(wrapping_key, sizeof(wrapping_key));
        return HWKEY_STATUS_FAILED;
    }
    uint32_t blob_size = *data->encrypted_key_size_ptr;
    int out_len = 0;
    int final_len = 0;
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
        VASSERT(out_len >= 0 && (unsigned int)out_len == blob_size - AES_IV_LEN);
        if (!EVP_DecryptFinal_ex(ctx, kbuf + out_len, &final_len)) {
            VLOG("EVP_DecryptFinal failed\n");
            rc = HWKEY_STATUS_FAILED;
        } else {
            VASSERT(final_len == 0);
            *klen = blob_size - AES_IV_LEN;
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    wipe(wrapping_key, sizeof(wrapping_key));
    return rc;
}

uint32_t get_derived_key_opaque_adapter(const opaque_key_source *src, uint8_t *kbuf,
                                        size_t kbuf_len, size_t *klen) {
    const auto *data = (const wrapped_key_data *)src->priv;
    VASSERT(data);
    VASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc));
    put_le32(kbuf, KEY_DESC_PLAIN);
    uint32_t rc =
        hwkey_get_derived_key(data, kbuf + sizeof(uint32_t), kbuf_len - sizeof(uint32_t), klen);
    if (rc != 0) {
        VLOG("get_swk_key failed\n");
        return rc;
    }
    *klen += sizeof(uint32_t);
    return HWKEY_STATUS_OK;
}

uint32_t get_tasklift_key_opaque_derived(const opaque_key_source *src, uint8_t *kbuf,
                                         size_t kbuf_len, size_t *klen) {
    const auto *data = (const versioned_key_data *)src->priv;
    VASSERT(data);
    VASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc));
    put_le32(kbuf, KEY_DESC_PLAIN);
    *klen = TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN;
    uint32_t rc =
        get_tasklift_key_derived(data, kbuf + sizeof(uint32_t), kbuf_len - sizeof(uint32_t));
    if (rc != 0) {
        VLOG("get_tasklift_key_derived failed: %d\n", (int)rc);
        return rc;
    }
    *klen = sizeof(uint32_t) + TASKLIFT_DERIVED_ENCRYPTION_KEY_LEN;
    return HWKEY_STATUS_OK;
}
