// The key service: reading, checking and dispatching one message, the reply, the
// per-channel state, and the derivations.
#include "app/vaultcore/hwkey_srv.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <velka/assert.h>
#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/time.h>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwkey_ckdf.h"
#include "app/vaultcore/hwkey_dev.h"
#include "app/vaultcore/hwkey_handles.h"
#include "app/vaultcore/hwkey_kak.h"
#include "app/vaultcore/hwkey_kdf.h"
#include "app/vaultcore/hwkey_opaque_key.h"
#include "app/vaultcore/secure_wipe.h"
#include "base/lib/qrv/libqrv.h"
#include "lib/cdt/cdt.h"
#include "lib/lpb_tesh/lpb_tesh.h"
#include "lib/system_state/system_state.h"

#define LOG_TAG "hwkey_srv"

// CDT flag 0: the client's identity enters a derivation with 8 bytes when it is 1.
#define CDT_FLAG_UUID_SIZE 0u
#define UUID_SHORT_LEN 8u
#define UNVERSIONED_INPUT_MAX 480u

const key_slot *key_slots = nullptr;
size_t key_slot_cnt = 0;

namespace {

// The service handles one message at a time: one request and one key buffer.
alignas(8) uint8_t req_buf[HWKEY_MAX_MSG_SIZE + 1];
alignas(8) uint8_t key_buf[HWKEY_MAX_MSG_SIZE];
// Unversioned derivations requested by client 6 (for the one-time diagnostic).
uint32_t dump_counter = 0;

bool uuid_equal(const app_uuid *a, const app_uuid *b) {
    return memcmp(a->bytes, b->bytes, sizeof(a->bytes)) == 0;
}

}  // namespace

void hwkey_install_keys(void) {
    VASSERT(key_slots == NULL);
    VASSERT(key_slot_cnt == 0);
    size_t count = 0;
    key_slots = hwkey_slot_table(&count);
    key_slot_cnt = count;
}

// ---------------------------------------------------------------- channels

int hwkey_open_channel(const port_def *port, handle_t chan, const app_uuid *peer, void **ctx) {
    auto *state = static_cast<hwkey_channel_state *>(calloc(1, sizeof(hwkey_channel_state)));
    if (!state) {
        return ERR_NO_MEM;
    }
    state->chan = chan;
    state->peer = *peer;
    *ctx = state;
    return 0;
}

void hwkey_close_channel(void *ctx) {
    auto *state = static_cast<hwkey_channel_state *>(ctx);
    hwkey_drop_nodes_of(state);
    free(state);
}

// ---------------------------------------------------------------- derivations

namespace {

// n identity bytes (8 or 16) by CDT flag 0. Without the answer no key may be derived.
size_t get_uuid_size(void) {
    uint64_t value = 0;
    int rc = cdt_service_get_flag(CDT_FLAG_UUID_SIZE, &value);
    if (rc != 0) {
        VLOG("get_uuid_size failed %d\n", rc);
        abort();
    }
    return value == 1 ? UUID_SHORT_LEN : sizeof(app_uuid);
}

// The two 4-byte derivations of the diagnostic for one version; returns the version read.
int dump_one_version(bool committed) {
    int version = lpb_tesh_get_version(committed);
    uint32_t src = committed ? TESH_VERSION_COMMITTED : TESH_VERSION_RUNNING;
    // A negative status reads as a version above 255. derive_key_versioned_v1 refuses such
    // a version with status 2, so both derivations of the diagnostic (shared, then unique)
    // are skipped and each logs that refusal: the line is twice on purpose, one per skipped
    // derivation, as the failure lines below are one per failed derivation.
    if ((uint32_t)version > HWKEY_MAX_ROLLBACK_VERSION) {
        VLOG("derive_key_versioned_v1 failed: %d\n", HWKEY_STATUS_INVALID);
        VLOG("derive_key_versioned_v1 failed: %d\n", HWKEY_STATUS_INVALID);
        return version;
    }
    static const uint8_t dump_context[] = "dump_info_context";
    uint8_t discard[4];
    int rc = hwkey_derive_versioned_tesh(nullptr, true, src, (uint32_t)version, dump_context,
                                         sizeof(dump_context), discard, sizeof(discard));
    if (rc != HWKEY_STATUS_OK) {
        VLOG("derive_key_versioned_v1 failed: %d\n", rc);
    }
    rc = hwkey_derive_versioned_tesh(nullptr, false, src, (uint32_t)version, dump_context,
                                     sizeof(dump_context), discard, sizeof(discard));
    if (rc != HWKEY_STATUS_OK) {
        VLOG("derive_key_versioned_v1 failed: %d\n", rc);
    }
    secure_wipe(discard, sizeof(discard));
    return version;
}

// Runs once, during client 6's second unversioned derivation.
void dump_rollback_key_info(void) {
    dump_counter++;
    if (dump_counter != 2) {
        return;
    }
    int64_t start = 0;
    int64_t end = 0;
    int rc = velka_gettime(0, 0, &start);
    if (rc != 0) {
        VLOG("velka_gettime returned an error: %d\n", rc);
    }
    int committed = dump_one_version(true);
    int running = dump_one_version(false);
    rc = velka_gettime(0, 0, &end);
    if (rc != 0) {
        VLOG("velka_gettime returned an error: %d\n", rc);
    }
    VLOG("rollback key info: committed %d, running %d, %lldx ns\n", committed, running,
         (long long)(end - start));
}

}  // namespace

int derive_key_unversioned(const app_uuid *client, const uint8_t *context, size_t context_len,
                           uint8_t *out, size_t out_len) {
    if (uuid_equal(client, &client6_uuid)) {
        dump_rollback_key_info();
    }
    if (context_len == 0) {
        return HWKEY_STATUS_BAD_LENGTH;
    }
    size_t n = get_uuid_size();
    if (context_len > UNVERSIONED_INPUT_MAX - n) {
        return HWKEY_STATUS_BAD_LENGTH;
    }
    uint8_t input[UNVERSIONED_INPUT_MAX];
    memcpy(input, client->bytes, n);
    memcpy(input + n, context, context_len);
    int status = HWKEY_STATUS_OK;
    int rc = hwkey_run_prf(out, out_len, input, n + context_len);
    if (rc != 0) {
        VLOG("crypto_derive_rek_key failed %d\n", rc);
        secure_wipe(out, out_len);
        status = HWKEY_STATUS_FAILED;
    }
    secure_wipe(input, sizeof(input));
    return status;
}

int derive_key_versioned_v1(const app_uuid *client, bool shared, uint32_t rollback_version_source,
                            const int32_t rollback_versions[HWKEY_ROLLBACK_VERSION_COUNT],
                            const uint8_t *context, size_t context_len, uint8_t *out,
                            size_t out_len) {
    int status = HWKEY_STATUS_OK;
    uint32_t version = (uint32_t)rollback_versions[0];
    if (version > HWKEY_MAX_ROLLBACK_VERSION) {
        status = HWKEY_STATUS_INVALID;
    } else if (out_len == 0) {
        status = HWKEY_STATUS_OK;
    } else if (!context || context_len == 0 || !out) {
        status = HWKEY_STATUS_INVALID;
    } else {
        uint32_t src = rollback_version_source == HWKEY_ROLLBACK_COMMITTED ? TESH_VERSION_COMMITTED
                                                                           : TESH_VERSION_RUNNING;
        status = hwkey_derive_versioned_tesh(client, shared, src, version, context, context_len,
                                             out, out_len);
    }
    return status;
}

int read_rollback_version(uint32_t rollback_version_source) {
    switch (rollback_version_source) {
        case HWKEY_ROLLBACK_COMMITTED:
            return lpb_tesh_get_version(true);
        case HWKEY_ROLLBACK_RUNNING:
            return lpb_tesh_get_version(false);
        default:
            VLOG("Unknown rollback version source: %u\n", rollback_version_source);
            return ERR_INVALID;
    }
}

// ---------------------------------------------------------------- requests

namespace {

int send_reply(handle_t chan, const void *hdr, size_t hdr_len, const void *key, size_t key_len) {
    iov_entry iov[2] = {{const_cast<void *>(hdr), hdr_len}, {const_cast<void *>(key), key_len}};
    msg_desc msg = {key_len ? 2u : 1u, iov, 0, nullptr};
    return send_msg(chan, &msg);
}

int get_slot_key(hwkey_channel_state *state, const char *key_id, size_t *klen) {
    if (!key_slots) {
        return HWKEY_STATUS_NOT_FOUND;
    }
    for (size_t i = 0; i < key_slot_cnt; i++) {
        const key_slot *slot = &key_slots[i];
        if (!slot->handler || strcmp(slot->key_id, key_id) != 0 ||
            !uuid_equal(slot->uuid, &state->peer)) {
            continue;
        }
        return hwkey_run_slot_handler(slot, state, key_buf, sizeof(key_buf), klen);
    }
    return get_opaque_key(&state->peer, key_id, key_buf, sizeof(key_buf), klen);
}

int serve_get_slot_key(hwkey_channel_state *state, size_t msg_len) {
    hwkey_msg hdr;
    memcpy(&hdr, req_buf, sizeof(hdr));
    req_buf[msg_len] = 0;  // the key id is always terminated
    size_t klen = 0;
    int status = get_slot_key(state, reinterpret_cast<const char *>(req_buf + sizeof(hdr)), &klen);
    VASSERT(klen <= HWKEY_MAX_MSG_SIZE - sizeof(hwkey_msg));
    hdr.cmd |= HWKEY_RESP_BIT;
    hdr.status = (uint32_t)status;
    int rc = send_reply(state->chan, &hdr, sizeof(hdr), key_buf, klen);
    // The whole buffer, not just the klen bytes sent: a handler that fails may leave bytes
    // beyond what it reported, and a failed command 2 sends the buffer as its zeros.
    secure_wipe(key_buf, sizeof(key_buf));
    return rc;
}

int serve_derive_key(hwkey_channel_state *state, size_t msg_len) {
    hwkey_msg hdr;
    memcpy(&hdr, req_buf, sizeof(hdr));
    const uint8_t *context = req_buf + sizeof(hdr);
    size_t context_len = msg_len - sizeof(hdr);

    if (hdr.kdf_version == HWKEY_KDF_VERSION_DEFAULT) {
        hdr.kdf_version = HWKEY_KDF_VERSION_1;
    }
    int status = HWKEY_STATUS_OK;
    if (context_len == 0) {
        status = HWKEY_STATUS_INVALID;
    } else if (hdr.kdf_version != HWKEY_KDF_VERSION_1) {
        VLOG("%u is unsupported KDF function\n", hdr.kdf_version);
        status = HWKEY_STATUS_UNSUPPORTED;
    } else {
        status = derive_key_unversioned(&state->peer, context, context_len, key_buf, context_len);
    }
    hdr.cmd |= HWKEY_RESP_BIT;
    hdr.status = (uint32_t)status;
    int rc = send_reply(state->chan, &hdr, sizeof(hdr), key_buf, context_len);
    secure_wipe(key_buf, sizeof(key_buf));
    secure_wipe(req_buf, msg_len);
    return rc;
}

int derive_versioned_status(hwkey_channel_state *state, hwkey_derive_versioned_msg *hdr,
                            const uint8_t *context, size_t context_len) {
    if (hdr->key_len > HWKEY_MAX_VERSIONED_KEY_LEN) {
        VLOG("Key length (%zu) exceeds buffer length\n", (size_t)hdr->key_len);
        return HWKEY_STATUS_BAD_LENGTH;
    }
    if (hdr->rollback_versions[0] == HWKEY_ROLLBACK_VERSION_CURRENT) {
        int version = read_rollback_version(hdr->rollback_version_source);
        if (version < 0) {
            return HWKEY_STATUS_FAILED;
        }
        hdr->rollback_versions[0] = version;
    }
    for (uint32_t i = 1; i < HWKEY_ROLLBACK_VERSION_COUNT; i++) {
        if (hdr->rollback_versions[i] != 0) {
            VLOG("Unsupported rollback version set: %d\n", (int)i);
            return HWKEY_STATUS_INVALID;
        }
    }
    bool shared = (hdr->options & HWKEY_SHARED_KEY) != 0;
    if (hdr->kdf_version == HWKEY_KDF_VERSION_DEFAULT) {
        hdr->kdf_version = HWKEY_KDF_VERSION_1;
    }
    if (hdr->rollback_versions[0] == 0 && !shared) {
        if (hdr->key_len == 0) {
            return HWKEY_STATUS_OK;
        }
        if (hdr->kdf_version != HWKEY_KDF_VERSION_1) {
            VLOG("%u is unsupported KDF function\n", hdr->kdf_version);
            return HWKEY_STATUS_UNSUPPORTED;
        }
        return derive_key_unversioned(&state->peer, context, context_len, key_buf, hdr->key_len);
    }
    if (hdr->kdf_version != HWKEY_KDF_VERSION_1) {
        VLOG("%u is unsupported KDF function\n", hdr->kdf_version);
        return HWKEY_STATUS_UNSUPPORTED;
    }
    return derive_key_versioned_v1(&state->peer, shared, hdr->rollback_version_source,
                                   hdr->rollback_versions, context, context_len, key_buf,
                                   hdr->key_len);
}

int serve_derive_versioned_key(hwkey_channel_state *state, size_t msg_len) {
    hwkey_derive_versioned_msg hdr;
    memcpy(&hdr, req_buf, sizeof(hdr));
    const uint8_t *context = req_buf + sizeof(hdr);
    size_t context_len = msg_len - sizeof(hdr);

    int status = derive_versioned_status(state, &hdr, context, context_len);
    if (status != HWKEY_STATUS_OK) {
        hdr.key_len = 0;
    }
    hdr.cmd |= HWKEY_RESP_BIT;
    hdr.status = (uint32_t)status;
    int rc = send_reply(state->chan, &hdr, sizeof(hdr), key_buf, hdr.key_len);
    secure_wipe(key_buf, sizeof(key_buf));
    secure_wipe(req_buf, msg_len);
    return rc;
}

int serve_unsupported(hwkey_channel_state *state, uint32_t cmd) {
    VLOG("Unsupported request: %d\n", (int)cmd);
    uint32_t reply[3];
    memcpy(reply, req_buf, sizeof(reply));
    reply[0] |= HWKEY_RESP_BIT;
    reply[2] = HWKEY_STATUS_UNSUPPORTED;
    return send_reply(state->chan, reply, sizeof(reply), nullptr, 0);
}

// Reads the next message into req_buf: its length, or a negative status (no reply then).
int receive_request(handle_t chan) {
    pending_msg_info info = {};
    int rc = get_msg(chan, &info);
    if (rc < 0) {
        VLOG("failed (%d) to recv msg from chan %d\n", rc, chan);
        return rc;
    }
    if (info.len < HWKEY_MIN_MSG_SIZE || info.len > HWKEY_MAX_MSG_SIZE) {
        retire_msg(chan, info.msg_id);
        rc = ERR_BAD_LEN;
        VLOG("failed (%d) to recv msg from chan %d\n", rc, chan);
        return rc;
    }
    iov_entry iov = {req_buf, HWKEY_MAX_MSG_SIZE};
    msg_desc msg = {1, &iov, 0, nullptr};
    rc = read_msg(chan, info.msg_id, 0, &msg);
    retire_msg(chan, info.msg_id);
    if (rc < 0) {
        VLOG("failed (%d) to recv msg from chan %d\n", rc, chan);
        return rc;
    }
    if ((size_t)rc < HWKEY_MIN_MSG_SIZE) {
        VLOG("Received too little data (%zu) from chan %d\n", (size_t)rc, chan);
        return ERR_BAD_LEN;
    }
    return rc;
}

}  // namespace

int hwkey_serve_request(const port_def *port, handle_t chan, void *ctx) {
    auto *state = static_cast<hwkey_channel_state *>(ctx);
    int rc = receive_request(state->chan);
    if (rc < 0) {
        return rc;
    }
    size_t msg_len = (size_t)rc;
    uint32_t cmd = 0;
    memcpy(&cmd, req_buf, sizeof(cmd));

    switch (cmd) {
        case HWKEY_CMD_GET_SLOT_KEY:
            if (msg_len < sizeof(hwkey_msg)) {
                VLOG("Received too little data (%zu) from chan %d\n", msg_len, state->chan);
                return ERR_BAD_LEN;
            }
            return serve_get_slot_key(state, msg_len);
        case HWKEY_CMD_DERIVE_KEY:
            if (msg_len < sizeof(hwkey_msg)) {
                VLOG("Received too little data (%zu) from chan %d\n", msg_len, state->chan);
                return ERR_BAD_LEN;
            }
            return serve_derive_key(state, msg_len);
        case HWKEY_CMD_DERIVE_VERSIONED_KEY:
            if (msg_len < sizeof(hwkey_derive_versioned_msg)) {
                VLOG("Received too little data (%zu) from chan %d\n", msg_len, state->chan);
                return ERR_BAD_LEN;
            }
            return serve_derive_versioned_key(state, msg_len);
        default:
            return serve_unsupported(state, cmd);
    }
}

namespace {
const service_callbacks hwkey_callbacks = {hwkey_open_channel, hwkey_serve_request, nullptr,
                                           hwkey_close_channel, nullptr};
}  // namespace

int hwkey_start(vipc_handle_set *hset, const port_def *port) {
    int rc = vipc_add_service(hset, port, 1, 0, &hwkey_callbacks);
    if (rc < 0) {
        VLOG("failed (%d) to start HWKEY service\n", rc);
    }
    return rc;
}

// ---- Key-agreement key and its rescue variants ----

namespace {

// Set once provisioning is settled for the boot: by a refusal (a failed query included), a
// chip in production, or a provisioned key. Never cleared.
bool kak_provisioning_settled = false;

#define RESCUE_LABEL_LEN 42u  // 41 characters and the NUL, which CKDF takes in

struct rescue_label {
    const char *key_id;
    const char label[RESCUE_LABEL_LEN];
};

const rescue_label rescue_labels[] = {
    {"com.corvale.velka.pelmor_rescue.outbound_kak", "KestrowRescueReprovisionFromTzToFerrowind"},
    {"com.corvale.velka.pelmor_rescue.inbound_kak", "KestrowRescueReprovisionFromFerrowindToTz"},
};

const char *rescue_label_for(const char *key_id) {
    for (const rescue_label &r : rescue_labels) {
        if (strcmp(r.key_id, key_id) == 0) {
            return r.label;
        }
    }
    return nullptr;
}

// Provisions kak into the security chip when the system-state service allows it and the
// chip is not in production. A failed chip call leaves the matter open for the next read.
void provision_kak_once(const uint8_t *kak) {
    if (kak_provisioning_settled) {
        return;
    }
    uint64_t allowed = 0;
    (void)system_state_get_flag(SYS_STATE_FLAG_PROV, &allowed);
    if (allowed != 1) {
        kak_provisioning_settled = true;
        return;
    }
    uint8_t in_production = 1;
    int rc = qrv_get_production_status(&in_production);
    if (rc != 0) {
        VLOG("Could not check MirrakOS production status: %d\n", rc);
        return;
    }
    if (in_production != 0) {
        kak_provisioning_settled = true;
        return;
    }
    rc = qrv_provision_kak(kak, HWKEY_KAK_LEN);
    if (rc != 0) {
        VLOG("Could not provision MirrakOS with KAK: %d\n", rc);
        return;
    }
    kak_provisioning_settled = true;
}

}  // namespace

int get_lw_kak_key(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    VASSERT(kbuf);
    VASSERT(klen);
    if (kbuf_len < HWKEY_KAK_LEN) {
        return HWKEY_STATUS_BAD_LENGTH;
    }
    *klen = HWKEY_KAK_LEN;
    int rc = derive_key_unversioned(slot->uuid, deploy_kak_context, sizeof(deploy_kak_context),
                                    kbuf, HWKEY_KAK_LEN);
    if (rc != HWKEY_STATUS_OK) {
        return rc;
    }
    provision_kak_once(kbuf);
    return HWKEY_STATUS_OK;
}

int get_pelmor_rescue_kak_key(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    VASSERT(kbuf);
    VASSERT(klen);
    if (kbuf_len < HWKEY_KAK_LEN) {
        return HWKEY_STATUS_BAD_LENGTH;
    }
    uint8_t kak[HWKEY_KAK_LEN] = {0};
    // The key of slot 0's client, whoever asks.
    int rc = derive_key_unversioned(&sealforge_client_uuid, deploy_kak_context,
                                    sizeof(deploy_kak_context), kak, sizeof(kak));
    if (rc == HWKEY_STATUS_OK) {
        const char *label = rescue_label_for(slot->key_id);
        if (label == nullptr) {
            rc = HWKEY_STATUS_INVALID;
        } else if (CKDF(kbuf, HWKEY_KAK_LEN, kak, sizeof(kak), (const uint8_t *)label,
                        RESCUE_LABEL_LEN) != 0) {
            VLOG("CKDF failed to generate key.\n");
            secure_wipe(kbuf, HWKEY_KAK_LEN);
            rc = HWKEY_STATUS_FAILED;
        } else {
            *klen = HWKEY_KAK_LEN;
        }
    }
    secure_wipe(kak, sizeof(kak));
    return rc;
}
