// The steps under every derivation of the key service, shared by its commands (hwkey_srv)
// and by the stored-key sources (hwkey_dev): the engine's PRF with the service's label,
// and the anchor core's versioned exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>

// out_len bytes from the engine key manager's PRF over data, with the service's fixed
// label and PRF type 0: 0 or the driver's negative status (ERR_BAD_ARGS for lengths that
// do not fit in 32 bits).
int hwkey_run_prf(uint8_t *out, size_t out_len, const uint8_t *data, size_t data_len);

// The anchor core's exchange behind a versioned key, with its version source given as
// TESH_VERSION_RUNNING or TESH_VERSION_COMMITTED and version at most 255. client may be
// null (16 zero bytes). Builds the versioned-derivation buffer, asks the anchor core and,
// for a unique key, runs the PRF; wipes the buffer. On failure out_len bytes of out are
// zeroed and the status is HWKEY_STATUS_FAILED; HWKEY_STATUS_BAD_LENGTH when the context
// does not fit.
int hwkey_derive_versioned_tesh(const app_uuid *client, bool shared, uint32_t tesh_version_source,
                                uint32_t version, const uint8_t *context, size_t context_len,
                                uint8_t *out, size_t out_len);
