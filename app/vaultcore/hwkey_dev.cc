// Key slots and opaque key handles. No slot is built in yet: the table is empty, so
// command 0 finds no slot, and no handle is ever issued or resolved.
#include "app/vaultcore/hwkey_dev.h"

#define LOG_TAG "hwkey_srv"

namespace {
const key_slot no_slots[1] = {{nullptr, nullptr, nullptr, nullptr}};
}  // namespace

const key_slot *hwkey_slot_table(size_t *count) {
    *count = 0;
    return no_slots;
}

int get_key_handle(const key_slot *slot, uint8_t *kbuf, size_t kbuf_len, size_t *klen) {
    return HWKEY_STATUS_NOT_FOUND;
}

int get_opaque_key(const app_uuid *reader, const char *token, uint8_t *kbuf, size_t kbuf_len,
                   size_t *klen) {
    return HWKEY_STATUS_NOT_FOUND;
}
