// irisgate: maps the camera register blocks, registers the camera-protection port and
// serves it until a wait fails.
#define LOG_TAG "irisgate"

#include <velka/log.h>
#include <velka/vipc.h>

#include "app/irisgate/irisgate_srv.h"

int main(void) {
    int rc = irisgate_map_blocks();
    if (rc != 0) {
        VLOG("Failed (%d) to init", rc);
        return rc;
    }
    vipc_handle_set *hset = nullptr;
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
