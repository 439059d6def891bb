// Server stub of IBootDone.
#include "app/fusewarden/IBootDone.h"

#include <velka/assert.h>

namespace {

int invoke_boot_done(void *impl, const void *args, void *result) {
    return static_cast<IBootDone *>(impl)->boot_done();
}

const vidl_method kBootDoneMethods[] = {
    {0, 0, invoke_boot_done},
};

const vidl_interface kBootDoneInterface = {kBootDoneMethods, 1};

int on_connect(const port_def *port, handle_t chan, const app_uuid *peer, void **ctx) {
    return vidl_connect(vidl_port_server(port), ctx);
}

void on_channel_cleanup(void *ctx) {
    IBootDone *impl = static_cast<IBootDone *>(ctx);
    VASSERT(impl);
    impl->channel_cleanup();
}

int on_message(const port_def *port, handle_t chan, void *ctx) {
    IBootDone *impl = static_cast<IBootDone *>(ctx);
    VASSERT(impl);
    return vidl_handle_message(chan, vidl_port_server(port), impl, kBootDoneInterface);
}

}  // namespace

int BootDoneServer::get_interface(void **out) {
    *out = static_cast<IBootDone *>(this);
    return 0;
}

const service_callbacks IBootDone_callbacks = {
    on_connect, on_message, nullptr, on_channel_cleanup, nullptr,
};
