// Slot handlers of the key-agreement key (slot 0) and its two rescue variants (slots 1 and
// 2). Defined with the service in hwkey_srv.cc; the slot table in hwkey_dev.cc names them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/hwkey_slots.h"

#define HWKEY_KAK_LEN 32u

// The 32-byte key-agreement key of the slot's client. Until provisioning is settled for
// the boot, each read also asks the system-state service and the security chip, and hands
// the key to a chip that is not in production; the client gets its key whatever they say.
int get_lw_kak_key(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen);

// A 32-byte key computed by CKDF from the key-agreement key with a label that names the
// slot's direction (outbound or inbound).
int get_pelmor_rescue_kak_key(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen);
