// The engine PRF with the key service's label, and the anchor core's versioned exchange.
#include "app/vaultcore/hwkey_kdf.h"

#include <cstring>

#include <velka/log.h>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwkey_msg.h"
#include "app/vaultcore/secure_wipe.h"
#include "lib/lpb_tesh/lpb_tesh.h"

#define LOG_TAG "hwkey_srv"

#define VERSIONED_BUF_SIZE 2048u
#define VERSIONED_LABEL_LEN 18u  // "DERIVE VER SHARED" / "DERIVE VER UNIQUE" with the NUL
#define VERSIONED_UUID_OFFSET 18u
#define VERSIONED_CONTEXT_OFFSET 62u
#define UNIQUE_ANSWER_LEN 32u

#define PRF_TYPE_DEFAULT 0u

namespace {

// The versioned-derivation buffer; all zero between calls.
uint8_t versioned_buf[VERSIONED_BUF_SIZE];

// Builds the versioned-derivation buffer; its length, or 0 when the context does not fit.
size_t build_versioned_context(bool shared, const app_uuid *client, const uint8_t *context,
                               size_t context_len) {
    // The limit is checked before anything is copied.
    if (context_len > VERSIONED_BUF_SIZE - 1 - VERSIONED_CONTEXT_OFFSET) {
        return 0;
    }
    memset(versioned_buf, 0, VERSIONED_CONTEXT_OFFSET);
    memcpy(versioned_buf, shared ? "DERIVE VER SHARED" : "DERIVE VER UNIQUE", VERSIONED_LABEL_LEN);
    if (client) {
        memcpy(versioned_buf + VERSIONED_UUID_OFFSET, client->bytes, sizeof(client->bytes));
    }
    memcpy(versioned_buf + VERSIONED_CONTEXT_OFFSET, context, context_len);
    return VERSIONED_CONTEXT_OFFSET + context_len;
}

}  // namespace

int hwkey_run_prf(uint8_t *out, size_t out_len, const uint8_t *data, size_t data_len) {
    if (out_len > UINT32_MAX || data_len > UINT32_MAX) {
        return ERR_BAD_ARGS;
    }
    return crypto_derive_rek_key(out, (uint32_t)out_len, data, (uint32_t)data_len, deploy_prf_label,
                                 DEPLOY_PRF_LABEL_LEN, PRF_TYPE_DEFAULT);
}

int hwkey_derive_versioned_tesh(const app_uuid *client, bool shared, uint32_t tesh_version_source,
                                uint32_t version, const uint8_t *context, size_t context_len,
                                uint8_t *out, size_t out_len) {
    size_t buf_len = build_versioned_context(shared, client, context, context_len);
    if (buf_len == 0) {
        return HWKEY_STATUS_BAD_LENGTH;
    }
    size_t wanted = shared ? out_len : UNIQUE_ANSWER_LEN;
    tesh_derive_versioned_req req = {TESH_OP_DERIVE_VERSIONED,
                                     (uint32_t)wanted,
                                     (uint32_t)buf_len,
                                     (uint8_t)version,
                                     (uint8_t)tesh_version_source,
                                     0};
    uint8_t *answer = shared ? out : versioned_buf;
    size_t answer_len = 0;
    int rc = lpb_tesh_call(&req, sizeof(req), versioned_buf, buf_len, nullptr, 0, answer, wanted,
                           &answer_len);
    // Only a reply that reports success and carries exactly the bytes asked for is a key.
    bool ok = rc == 0 && answer_len == wanted;
    if (ok && !shared) {
        rc = hwkey_run_prf(out, out_len, versioned_buf, UNIQUE_ANSWER_LEN);
        if (rc != 0) {
            VLOG("crypto_derive_rek_key failed %d\n", rc);
            ok = false;
        }
    }
    secure_wipe(versioned_buf, sizeof(versioned_buf));
    if (!ok) {
        secure_wipe(out, out_len);
        return HWKEY_STATUS_FAILED;
    }
    return HWKEY_STATUS_OK;
}
