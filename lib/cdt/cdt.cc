/*
 * Asks the CDT port for one flag by giving the shared flag-query exchange this client's port and
 * log names.
 */
#include "lib/cdt/cdt.h"

#include "lib/flag_query/flag_query.h"

namespace {
const flag_query_client cdt_client = {CDT_SERVICE_PORT, "lib_cdt", "cdt_service_get_flag",
                                      "cdt_service_send_req"};
}  // namespace

int cdt_service_get_flag(uint32_t flag, uint64_t *value) {
    return flag_query_get_flag(&cdt_client, flag, value);
}
