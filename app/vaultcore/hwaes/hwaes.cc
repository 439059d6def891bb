// Carries out one AES request: it finds the key, checks the arguments against the mode and runs
// the operation on the crypto engine. hwaes_run_aes takes the key either straight from the request
// or, for an opaque handle, from the key service, and describes it in an engine_key. run_with_key
// then makes the checks common to both modes and passes on to run_cbc or run_gcm, which call the
// driver and compare its result with the text length. A resolved key lives in a stack buffer of
// hwaes_run_aes that engine_key merely points into, so the buffer is wiped only after the run.
#define LOG_TAG "hwaes"

#include <velka/log.h>
#include <velka/types.h>

#include <cstring>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwaes/srv.h"
#include "app/vaultcore/hwkey_opaque_key.h"

namespace {

#define HWAES_MAX_HANDLE_LEN 128u
#define HWAES_MAX_GCM_IV_LEN 12u
#define HWAES_MAX_TAG_LEN 16u
#define AES_BLOCK 16u

// An item counts as absent when its length is 0, whatever its address holds.
bool present(const hwaes_item &item) {
    return item.len != 0;
}

// The writes go through a volatile pointer so that the compiler can't drop them as dead stores:
// the buffers wiped here are not read again.
void wipe(void *p, size_t len) {
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < len; i++) {
        b[i] = 0;
    }
}

// The key the engine gets: a view of the request's key bytes or of the resolved key
// description, with its engine key type and size code.
struct engine_key {
    const uint8_t *bytes;
    size_t len;
    uint32_t type;
    uint32_t size_code;
};

// Resolves an opaque handle through the key service into desc_buf: 0 or a reply status.
uint32_t resolve_handle(const hwaes_item &handle, uint8_t *desc_buf, size_t desc_buf_len,
                        engine_key *key) {
    // The length is bounded before the last byte is read. It is at least 1 here, because
    // hwaes_run_aes refuses an empty key item; without that, len - 1 would wrap around.
    if (handle.len > HWAES_MAX_HANDLE_LEN) {
        VLOG("Wrong opaque handle length: %zu\n", handle.len);
        return HWAES_STATUS_BAD_ARGS;
    }
    if (handle.addr[handle.len - 1] != 0) {
        VLOG("Opaque handle is not null-terminated\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    // The key service compares 32 token bytes; a shorter item may end at the end of the
    // request or of a shared mapping, so it is copied into a zeroed token first.
    char token[HWKEY_OPAQUE_HANDLE_SIZE] = {0};
    // Only as many bytes as the token holds are copied: a shorter handle leaves zeros behind it,
    // and the tail of a longer one is not passed on.
    memcpy(token, handle.addr, handle.len < sizeof(token) ? handle.len : sizeof(token));
    size_t klen = 0;
    // The lookup is made under the AES service's own identity, not that of the client that sent
    // the request.
    uint32_t rc = get_opaque_key(&hwaes_reader_uuid, token, desc_buf, desc_buf_len, &klen);
    wipe(token, sizeof(token));
    if (rc != 0) {
        VLOG("Failed to retrieve opaque key: %u\n", rc);
        return HWAES_STATUS_ACCESS;
    }
    // A description is a 4-byte type followed by the key, so 4 bytes or fewer would leave no key.
    // A length above the buffer would make the view below run past its end.
    if (klen <= sizeof(uint32_t) || klen > desc_buf_len) {
        VLOG("fuse key length is invalid\n");
        return HWAES_STATUS_ACCESS;
    }
    uint32_t desc_type = 0;
    // memcpy reads the type without assuming that the byte buffer is aligned for a uint32_t. For a
    // klen of 36 the key is then the 32 bytes from offset 4.
    memcpy(&desc_type, desc_buf, sizeof(desc_type));
    key->bytes = desc_buf + sizeof(uint32_t);
    key->len = klen - sizeof(uint32_t);
    if (hwaes_key_type_mapping(desc_type, key->len, &key->type, &key->size_code) != 0) {
        VLOG("hwaes_key_type_mapping() failed\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    return HWAES_STATUS_OK;
}

uint32_t check_engine_result(int rc, size_t text_len) {
    // The sign is tested first, because a negative status cast to size_t would become a huge
    // length. A short count fails as well: 16 for a text of 32 bytes is an error.
    if (rc < 0 || (size_t)rc != text_len) {
        VLOG("(%d) != (%zu)\n", rc, text_len);
        return HWAES_STATUS_FAILED;
    }
    return HWAES_STATUS_OK;
}

uint32_t run_cbc(const hwaes_op *op, const engine_key &key) {
    size_t len = op->text_in.len;
    // No padding is added anywhere, so the text must fill whole blocks: 32 bytes pass, 20 leave a
    // remainder of 4 and are refused. An empty text was already refused by run_with_key.
    if (len % AES_BLOCK != 0) {
        VLOG("text_in_len (%zd) is not a multiple of AES_BLOCK_SIZE\n", (ptrdiff_t)len);
        return HWAES_STATUS_BAD_ARGS;
    }
    if (op->iv.len != AES_BLOCK) {
        VLOG("IV length is invalid in CBC mode\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    // CBC authenticates nothing, so AAD or a tag is refused and not ignored; a client could
    // otherwise believe that its data had been verified.
    if (present(op->aad)) {
        VLOG("AAD is not supported in CBC mode\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    if (present(op->tag_in) || present(op->tag_out)) {
        VLOG("Authentication tag is not supported in CBC mode\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    int rc = op->encrypt
                 ? crypto_aes_cbc_enc(op->text_out.addr, len, key.bytes, key.len, key.type,
                                      key.size_code, op->iv.addr, AES_BLOCK, op->text_in.addr, len)
                 : crypto_aes_cbc_dec(op->text_out.addr, len, key.bytes, key.len, key.type,
                                      key.size_code, op->iv.addr, AES_BLOCK, op->text_in.addr, len);
    return check_engine_result(rc, len);
}

uint32_t run_gcm(const hwaes_op *op, const engine_key &key) {
    size_t len = op->text_in.len;
    // This is only an upper bound, unlike the exact 16 bytes of CBC; an empty IV has been refused
    // before.
    if (op->iv.len > HWAES_MAX_GCM_IV_LEN) {
        VLOG("IV length is invalid in GCM mode\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    int rc = 0;
    if (op->encrypt) {
        // The tag's direction must fit the operation: encryption needs tag_out and refuses tag_in,
        // and decryption the reverse. A mismatch is answered before the engine is started.
        if (present(op->tag_in)) {
            VLOG("Input authentication tag set while encrypting in GCM mode\n");
            return HWAES_STATUS_BAD_ARGS;
        }
        if (!present(op->tag_out)) {
            VLOG("Missing output authentication tag in GCM mode\n");
            return HWAES_STATUS_BAD_ARGS;
        }
        if (op->tag_out.len > HWAES_MAX_TAG_LEN) {
            VLOG("Output authentication tag length is invalid in GCM mode\n");
            return HWAES_STATUS_BAD_ARGS;
        }
        rc = crypto_aes_gcm_enc(op->tag_out.addr, op->tag_out.len, op->text_out.addr, len,
                                key.bytes, key.len, key.type, key.size_code, op->iv.addr,
                                op->iv.len, op->aad.addr, op->aad.len, op->text_in.addr, len);
    } else {
        if (!present(op->tag_in)) {
            VLOG("Missing input authentication tag in GCM mode\n");
            return HWAES_STATUS_BAD_ARGS;
        }
        if (present(op->tag_out)) {
            VLOG("Output authentication tag set while decrypting in GCM mode\n");
            return HWAES_STATUS_BAD_ARGS;
        }
        if (op->tag_in.len > HWAES_MAX_TAG_LEN) {
            VLOG("Input authentication tag length is invalid in GCM mode\n");
            return HWAES_STATUS_BAD_ARGS;
        }
        // A tag mismatch comes back from the driver as ERR_FAULT; check_engine_result turns it,
        // like every other driver error, into HWAES_STATUS_FAILED.
        rc = crypto_aes_gcm_dec(op->text_out.addr, len, key.bytes, key.len, key.type, key.size_code,
                                op->iv.addr, op->iv.len, op->aad.addr, op->aad.len, op->tag_in.addr,
                                op->tag_in.len, op->text_in.addr, len);
    }
    return check_engine_result(rc, len);
}

uint32_t run_with_key(const hwaes_op *op, const engine_key &key) {
    if (!present(op->iv)) {
        VLOG("iv argument is missing\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    if (!present(op->text_in)) {
        VLOG("text_in argument is missing\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    if (!present(op->text_out)) {
        VLOG("text_out argument is missing\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    // Both modes give as many bytes as they take, and the driver calls pass the input length for
    // the output too. This equality is what keeps that length true for text_out.
    if (op->text_in.len != op->text_out.len) {
        VLOG("text_in_len (%zd) is not equal to text_out_len (%zd)\n", (ptrdiff_t)op->text_in.len,
             (ptrdiff_t)op->text_out.len);
        return HWAES_STATUS_BAD_ARGS;
    }
    if (op->mode == HWAES_MODE_CBC) {
        return run_cbc(op, key);
    }
    if (op->mode == HWAES_MODE_GCM) {
        return run_gcm(op, key);
    }
    // The mode is judged last, so a request with an unknown mode and no IV gets
    // HWAES_STATUS_BAD_ARGS, not HWAES_STATUS_UNSUPPORTED.
    VLOG("AES mode %d is not implemented yet\n", (int)op->mode);
    return HWAES_STATUS_UNSUPPORTED;
}

}  // namespace

uint32_t hwaes_key_type_mapping(uint32_t desc_type, size_t key_len, uint32_t *out_key_type,
                                uint32_t *out_size_code) {
    if (desc_type == KEY_DESC_PLAIN) {
        // The size code counts 8-byte steps above 16: 16 bytes give 0, 24 give 1 and 32 give 2.
        // The length test must come first, since a key shorter than 16 would wrap the subtraction.
        if (key_len != 16 && key_len != 24 && key_len != 32) {
            VLOG("key length is invalid: %zu\n", key_len);
            return HWAES_STATUS_BAD_ARGS;
        }
        *out_key_type = SSS_KEY_PLAIN;
        *out_size_code = (uint32_t)(key_len - 16) / 8;
        return HWAES_STATUS_OK;
    }
    // A fuse key is a black key, which the key manager imports as AES-256; hence the fixed size
    // code 2, the same as for a plain key of 32 bytes.
    if (desc_type == KEY_DESC_FUSE) {
        *out_key_type = SSS_KEY_BLACK;
        *out_size_code = 2;
        return HWAES_STATUS_OK;
    }
    return HWAES_STATUS_BAD_ARGS;
}

uint32_t hwaes_run_aes(const hwaes_op *op) {
    // Padding and a missing key are refused before the key service is asked, so these returns have
    // no key material to wipe.
    if (op->padding != HWAES_PADDING_NONE) {
        VLOG("the padding type is not implemented yet\n");
        return HWAES_STATUS_UNSUPPORTED;
    }
    if (!present(op->key)) {
        VLOG("key argument is missing\n");
        return HWAES_STATUS_BAD_ARGS;
    }
    // Holds the key description behind a handle; wiped before return.
    uint8_t desc_buf[HWAES_FUSE_KEY_DESC_MAX] = {0};
    engine_key key = {};
    uint32_t status = HWAES_STATUS_OK;
    if (op->key_type == HWAES_KEY_BY_HANDLE) {
        status = resolve_handle(op->key, desc_buf, sizeof(desc_buf), &key);
    } else if (op->key_type == HWAES_KEY_IN_REQUEST) {
        // The key bytes are used where they lie in the request, without a copy; the wipe at the
        // end covers desc_buf alone.
        key.bytes = op->key.addr;
        key.len = op->key.len;
        if (hwaes_key_type_mapping(KEY_DESC_PLAIN, key.len, &key.type, &key.size_code) != 0) {
            VLOG("plaintext key length is invalid\n");
            status = HWAES_STATUS_BAD_ARGS;
        }
    } else {
        VLOG("key type is invalid\n");
        status = HWAES_STATUS_BAD_ARGS;
    }
    // From the buffer's declaration on, errors are kept in status and not returned at once, so
    // that each path reaches the wipe. A new early return in between would leave a key on the
    // stack.
    if (status == HWAES_STATUS_OK) {
        status = run_with_key(op, key);
    }
    wipe(desc_buf, sizeof(desc_buf));
    return status;
}
