/*
 * Wraps two chip commands as plain 0 or -1 calls. Each takes the shared link, sends one protobuf
 * request through the matching app client and looks at the response only after the status word is
 * OK. Provisioning then has a second check, because the app can refuse inside a reply whose status
 * is OK.
 */
#include "base/lib/qrv/libqrv.h"

#include <string>

#include <openssl/mem.h>
#include <velka/log.h>

#include "base/lib/qrv/link.h"
#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/zhc/zhc.pb.h"

#define LOG_TAG "libqrv"

namespace lw = mirrak::app::lockwright;
namespace zhc = mirrak::app::zhc;

namespace {

// The link, or null (logged) when it can't be created.
QrvLink *get_link(void) {
    QrvLink *link = qrv_link_get();
    if (link == nullptr) {
        VLOG("Out of memory for the chip link\n");
    }
    return link;
}

// OPENSSL_cleanse rather than memset, since a compiler may drop a plain memset of memory that is
// about to be freed. The string keeps its length.
void wipe_bytes_field(std::string *field) {
    OPENSSL_cleanse(field->data(), field->size());
}

}  // namespace

int qrv_get_production_status(uint8_t *in_production) {
    zhc::GetStateRequest request;
    zhc::GetStateResponse response;
    QrvLink *link = get_link();
    if (link == nullptr) {
        return -1;
    }
    uint32_t status = link->zhc.GetState(request, &response);
    // A payload that can't be parsed ends here too, as status 5.
    if (status != QRV_STATUS_OK) {
        VLOG("Failed to access state: %u\n", status);
        return -1;
    }
    *in_production = response.production_status() ? 1 : 0;
    return 0;
}

int qrv_provision_kak(const uint8_t *kak, size_t kak_len) {
    lw::ProvisionPresharedSecretRequest request;
    lw::ProvisionPresharedSecretResponse response;
    QrvLink *link = get_link();
    if (link == nullptr) {
        return -1;
    }
    request.set_kak(kak, kak_len);
    // The status is held, not acted on, until the wipe has run, so a failed call clears the key
    // too.
    uint32_t status = link->lockwright.ProvisionPresharedSecret(request, &response);
    // The request's copy of the key goes before the message does.
    wipe_bytes_field(request.mutable_kak());
    if (status != QRV_STATUS_OK) {
        VLOG("Failed to set KAK (app status): %u\n", status);
        return -1;
    }
    // An empty payload parses as result code 0 and so counts as success.
    if (response.result_code() != 0) {
        VLOG("Failed to set KAK (LW error): %d\n", (int)response.result_code());
        return -1;
    }
    return 0;
}
