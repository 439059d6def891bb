// The program's link to the security chip: the proxy and one client per chip app, created
// on first use and kept until the program ends.
#pragma once

#include "base/lib/qrv/lockwright_client.h"
#include "base/lib/qrv/mirrak_proxy.h"
#include "base/lib/qrv/zhc_client.h"

struct QrvLink {
    MirrakProxy proxy;
    ZhcClient zhc;                // proxy, ZHC_APP_ID
    LockwrightClient lockwright;  // proxy, LOCKWRIGHT_APP_ID
};

// The link; the first call creates it and connects its proxy once (a failed connection
// leaves it in place, not connected). Null, with nothing stored, when the heap is
// exhausted, so that a later call tries again.
QrvLink *qrv_link_get(void);
