/*
 * Binds flag_query_get_flag to the system-state port through a constant record, so that reading a
 * flag here is one forwarded call.
 */
#include "lib/system_state/system_state.h"

#include "lib/flag_query/flag_query.h"

namespace {
const flag_query_client system_state_client = {SYSTEM_STATE_PORT, "lib_system_state",
                                               "system_state_get_flag", "system_state_send_req"};
}  // namespace

int system_state_get_flag(uint32_t flag, uint64_t *value) {
    return flag_query_get_flag(&system_state_client, flag, value);
}
