// irisgate: maps the camera register blocks, registers the camera-protection port and
// serves it until a wait fails.
#define LOG_TAG "irisgate"

#include <velka/log.h>
#include <velka/vipc.h>

#include "app/irisgate/irisgate_srv.h"

namespace {

// The handle set lives as long as the program. Held here rather than on main's stack, it
// stays reachable when main returns, so a leak checker does not change the exit status.
vipc_handle_set *hset = nullptr;

}  // namespace

int main(void) {
    int rc = irisgate_map_blocks();
    if (rc != 0) {
        VLOG("Failed (%d) to init", rc);
        return rc;
    }
    rc = vipc_hset_create(&hset);
    if (rc < 0) {
        return rc;
    }
    rc = vipc_add_service(hset, &irisgate_port, 1, IRISGATE_MAX_CHANNELS, &irisgate_callbacks);
    if (rc < 0) {
        return rc;
    }
    rc = vipc_event_loop(hset);
    VLOG("irisgate going down: (%d)\n", rc);
    return rc;
}
