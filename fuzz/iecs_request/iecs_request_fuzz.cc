// Fuzzes iecs_serve_request (see iecs_fuzz_driver.h).
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/iecs/srv.h"
#include "fuzz/iecs_request/iecs_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The closing 1 is the result run_one demands, with no reply, for a message under 8 bytes or
    // over IECS_MAX_MSG_SIZE: a 5-byte input leaves a 4-byte message and takes that path.
    static const iecs_fuzz::Target target = {IECS_PORT,
                                             IECS_MAX_MSG_SIZE,
                                             deploy_hwiecs_clients,
                                             DEPLOY_HWIECS_CLIENT_COUNT,
                                             iecs_serve_request,
                                             1};
    return iecs_fuzz::run_one(target, data, size);
}
