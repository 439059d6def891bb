// fusewarden: system-state flags, boot done and the OTP manager (real and mock).
#define LOG_TAG "fusewarden"

#include <velka/log.h>
#include <velka/types.h>
#include <velka/vipc.h>

#include "app/fusewarden/boot_done.h"
#include "app/fusewarden/otp_mgr_service.h"
#include "app/fusewarden/sys_state_setup_otp.h"
#include "app/fusewarden/sys_state_srv.h"

namespace {

const port_access sys_state_access = {PORT_FROM_SECURE_APPS, 0, nullptr, nullptr};

const port_def sys_state_port = {"com.corvale.velka.system-state", 32, 1, &sys_state_access,
                                 nullptr};

const service_callbacks sys_state_callbacks = {nullptr, sys_state_srv_on_message, nullptr, nullptr,
                                               nullptr};

const otp_mgr_region otp_mgr_regions[2] = {
    {23, 65536},  // otp_sfr
    {24, 65536},  // ap_sram
};

// The handle set lives as long as the program, like the services registered on it. Held
// here rather than on main's stack, it stays reachable after a failed start-up step returns
// from main, so a leak checker does not count it lost and change the exit status.
vipc_handle_set *hset = nullptr;

}  // namespace

int main() {
    if (setup() != 0) {
        VLOG("setup() failed\n");
        return 1;
    }
    int rc = vipc_hset_create(&hset);
    if (rc != 0) {
        VLOG("failed (%d) to create handle set\n", rc);
        return rc;
    }
    rc = vipc_add_service(hset, &sys_state_port, 1, 1, &sys_state_callbacks);
    if (rc != 0) {
        VLOG("failed (%d) to initialize system state service\n", rc);
        return rc;
    }
    BootDoneImpl *boot_done = boot_done_service();
    rc =
        vipc_add_service(hset, &boot_done->port, 1, boot_done->channel_limit, boot_done->callbacks);
    if (rc != 0) {
        VLOG("failed (%d) to initialize boot_done service\n", rc);
        return rc;
    }
    rc = otp_mgr_service_init(hset, otp_mgr_regions);
    if (rc != 0) {
        VLOG("failed (%d) to initialize otp mgr service\n", rc);
        return rc;
    }
    rc = otp_mgr_mock_service_init(hset);
    if (rc != 0) {
        VLOG("failed (%d) to initialize otp mgr mock service\n", rc);
        return rc;
    }
    return vipc_event_loop(hset);
}
