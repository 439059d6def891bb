// vaultcore: creates the handle set, brings up the crypto engine, registers the services
// on their ports and hands the thread to the event loop for good.
#include <velka/log.h>
#include <velka/vipc.h>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwaes/srv.h"
#include "app/vaultcore/hwkey_srv.h"
#include "app/vaultcore/iecs/srv.h"
#include "app/vaultcore/keybox/srv.h"
#include "base/lib/qrv/protobuf_log.h"

#define LOG_TAG "vaultcore_srv"

namespace {

const port_access hwaes_access = {PORT_FROM_SECURE_APPS, DEPLOY_HWAES_CLIENT_COUNT,
                                  deploy_hwaes_clients, nullptr};
const port_def hwaes_port = {HWAES_PORT, HWAES_MAX_MSG_SIZE, 1, &hwaes_access, nullptr};
const service_callbacks hwaes_callbacks = {nullptr, hwaes_serve_request, nullptr, nullptr, nullptr};

const port_access hwkey_access = {PORT_FROM_SECURE_APPS, DEPLOY_HWKEY_CLIENT_COUNT,
                                  deploy_hwkey_clients, nullptr};
const port_def hwkey_port = {HWKEY_PORT, HWKEY_MAX_MSG_SIZE, 1, &hwkey_access, nullptr};

const port_access hwiecs_access = {PORT_FROM_SECURE_APPS, DEPLOY_HWIECS_CLIENT_COUNT,
                                   deploy_hwiecs_clients, nullptr};
const port_def hwiecs_port = {IECS_PORT, IECS_MAX_MSG_SIZE, 1, &hwiecs_access, nullptr};
const service_callbacks hwiecs_callbacks = {nullptr, iecs_serve_request, nullptr, nullptr, nullptr};

const port_access hwkeybox_access = {PORT_FROM_SECURE_APPS, DEPLOY_HWKEYBOX_CLIENT_COUNT,
                                     deploy_hwkeybox_clients, nullptr};
const port_def hwkeybox_port = {KEYBOX_PORT, KEYBOX_MAX_MSG_SIZE, 1, &hwkeybox_access, nullptr};
const service_callbacks hwkeybox_callbacks = {nullptr, keybox_serve_request, nullptr, nullptr,
                                              nullptr};

// The program's one handle set; it lives as long as the program.
vipc_handle_set *hset = nullptr;

}  // namespace

int main() {
    // Before any message of the security-chip link exists.
    qrv_install_protobuf_log_handler();

    int rc = vipc_hset_create(&hset);
    if (rc < 0) {
        VLOG("vipc_hset_create failed (%d)\n", rc);
        return rc;
    }

    rc = sss_init();
    if (rc != 0) {
        VLOG("%s: failed (%d) to init Crypto block\n", __func__, rc);
        return rc;
    }

    rc = vipc_add_service(hset, &hwaes_port, 1, 0, &hwaes_callbacks);
    if (rc != 0) {
        VLOG("Failed (%d) to initialize HWAES service\n", rc);
        return rc;
    }

    // A failed key-service registration is logged and skipped: the program runs on without
    // that port, its key slots installed.
    hwkey_install_keys();
    (void)hwkey_start(hset, &hwkey_port);

    rc = vipc_add_service(hset, &hwiecs_port, 1, 0, &hwiecs_callbacks);
    if (rc != 0) {
        VLOG("Failed (%d) to initialize IECS service\n", rc);
        return rc;
    }

    rc = vipc_add_service(hset, &hwkeybox_port, 1, 0, &hwkeybox_callbacks);
    if (rc != 0) {
        VLOG("Failed (%d) to initialize Keybox service\n", rc);
        return rc;
    }

    // hwrsa registers here.

    return vipc_event_loop(hset);
}
