/*
 * Builds the process-wide link on demand and returns the same pointer afterwards.
 */
#include "base/lib/qrv/link.h"

#include <new>

namespace {

QrvLink *the_link = nullptr;

}  // namespace

QrvLink *qrv_link_get(void) {
    if (the_link != nullptr) {
        return the_link;
    }
    QrvLink *created = new (std::nothrow) QrvLink;
    if (created == nullptr) {
        return nullptr;
    }
    // Both clients point into this object, so it must never move.
    created->zhc = {&created->proxy, ZHC_APP_ID};
    created->lockwright.proxy = &created->proxy;
    created->lockwright.app_id = LOCKWRIGHT_APP_ID;
    created->proxy.Connect();
    the_link = created;
    return the_link;
}
