// Fuzzes keybox_serve_request (see fuzz/iecs_request/iecs_fuzz_driver.h).
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/keybox/srv.h"
#include "fuzz/iecs_request/iecs_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A function-local static is built once, on the first input, and every later run passes the
    // same constant record to the shared driver, so only the data and size differ between runs.
    static const iecs_fuzz::Target target = {KEYBOX_PORT,
                                             KEYBOX_MAX_MSG_SIZE,
                                             deploy_hwkeybox_clients,
                                             DEPLOY_HWKEYBOX_CLIENT_COUNT,
                                             keybox_serve_request,
                                             4};
    return iecs_fuzz::run_one(target, data, size);
}
