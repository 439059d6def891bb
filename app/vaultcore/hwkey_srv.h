// The key service (hwkey) on "com.corvale.velka.hwkey": the installed key slots, the
// per-channel state, the service callbacks and the derivations. The wire format is in
// hwkey_msg.h, the slot types in hwkey_slots.h, the issued handles in hwkey_handles.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>
#include <velka/vipc.h>

#include "app/vaultcore/hwkey_msg.h"
#include "app/vaultcore/hwkey_slots.h"

// ---- Key slots (the table is in hwkey_dev) ----

// The installed slot table; null and 0 until hwkey_install_keys.
extern const key_slot *key_slots;
extern size_t key_slot_cnt;

// Installs the slot table of hwkey_dev. Asserts that nothing was installed before.
void hwkey_install_keys(void);

// One per open channel of the port: the channel context.
struct hwkey_channel_state {
    handle_t chan;
    app_uuid peer;  // the client's identity as the IPC service library reported it
};

// ---- Service ----

int hwkey_open_channel(const port_def *port, handle_t chan, const app_uuid *peer, void **ctx);
int hwkey_serve_request(const port_def *port, handle_t chan, void *ctx);
void hwkey_close_channel(void *ctx);

// Registers the service on port with its callbacks and no channel limit. A failure is
// logged and returned.
int hwkey_start(vipc_handle_set *hset, const port_def *port);

// ---- Derivations ----

// An unversioned key of out_len bytes bound to client and context. Key-service status.
int derive_key_unversioned(const app_uuid *client, const uint8_t *context, size_t context_len,
                           uint8_t *out, size_t out_len);
// A key bound to client, context and rollback_versions[0]; shared keys are the anchor
// core's answer itself, unique keys that answer through the PRF. Key-service status.
int derive_key_versioned_v1(const app_uuid *client, bool shared, uint32_t rollback_version_source,
                            const int32_t rollback_versions[HWKEY_ROLLBACK_VERSION_COUNT],
                            const uint8_t *context, size_t context_len, uint8_t *out,
                            size_t out_len);
// The current rollback version from the anchor core, or a negative status.
int read_rollback_version(uint32_t rollback_version_source);
