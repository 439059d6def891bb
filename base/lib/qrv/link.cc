#include "base/lib/qrv/link.h"

#include <new>

namespace {

QrvLink *link = nullptr;

}  // namespace

QrvLink *qrv_link_get(void) {
    if (link != nullptr) {
        return link;
    }
    QrvLink *created = new (std::nothrow) QrvLink;
    if (created == nullptr) {
        return nullptr;
    }
    created->zhc = {&created->proxy, ZHC_APP_ID};
    created->lockwright.proxy = &created->proxy;
    created->lockwright.app_id = LOCKWRIGHT_APP_ID;
    created->proxy.Connect();
    link = created;
    return link;
}
